// Game pages loaded by automation and intercept scripts: submit_page waits for
// the processed page, async_submit_page starts the load and gives a callback that
// waits for it. Both take the road of a browser page (retrieval line,
// process-page.lua, page-load row) through the context's page processing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The processed page text and the address it was finally retrieved from.
using SubmittedPage = std::pair<std::string, Uri>;

// What is asked of the game server: the target (path, and for a GET with
// parameters the query built from them) and the form fields of a POST.
struct RequestTarget {
  std::string target;
  OptParams fields;
  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

// The application/x-www-form-urlencoded text of the pairs; "[" and "]" are kept.
std::string formEncodeParams(const Params& params);

// The reference of a page address that a script gives to the function `f`:
// UserError f + " error: unknown url " + the address in printed form when it does
// not parse, or + the reference as `shown` writes it when its path does not start
// with "/" or it has a query part (a lone "?" is one).
Uri checkedPageAddress(const std::string& f, const std::string& url,
                       std::string (Uri::*shown)() const = &Uri::toString);

// The path with the form-encoded parameters as its query, "[" and "]" written as
// %5B and %5D; UserError f + " error: uri " + the printed text + " not
// recognized." when that is no reference (a second "#", say).
Uri queryAddress(const std::string& f, const std::string& path, const Params& params);

// The checks and the target of a submission named `function_name`; each refusal
// is a UserError with the message the script sees.
RequestTarget submissionTarget(const std::string& function_name, const std::string& method,
                               const std::string& url, const OptParams& params);

// Loads the page and waits for it and its processing.
SubmittedPage submit_page(const RefType& ref, const std::string& method, const std::string& url,
                          const OptParams& params);
// Starts the load and returns at once; each run of the action waits for the page
// (only the first one really waits) and gives it.
std::function<SubmittedPage()> async_submit_page(const RefType& ref, const std::string& method,
                                                 const std::string& url, const OptParams& params);

// The raw Lua functions: arguments (method, url, optional params table).
int submit_page_func(const RefType& ref, scripting::LuaStateRef L);
int async_submit_page_func(const RefType& ref, scripting::LuaStateRef L);

// Registration rows of the function table (levels "automate" and "intercept").
void pushSubmitPage(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushAsyncSubmitPage(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
