// make_href: the target of a link to a game page, built from a page address and
// an optional params table, for links that scripts write into their pages.
// Nothing is sent and no state is read.
#pragma once

#include <string>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// Without parameters the checked address written back whole (a password in it
// shown as "..."); with parameters its path and the form-encoded query only.
// Refusals are UserErrors with the message the script sees.
std::string make_href(const std::string& url, const OptParams& params);

// The raw Lua function: arguments (url, optional params table).
int make_href_func(scripting::LuaStateRef L);

// Registration row of the function table (every level).
void pushMakeHref(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
