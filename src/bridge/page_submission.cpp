/*
 * Turns a script's method, address and optional parameters into a request for the context's page
 * processing, and hands back the page text with its final address. The Lua entry points read the
 * stack, then call the C++ functions, which check the address and method, build the target and
 * start the processing. A GET carries its parameters in the query and a POST carries them as
 * fields. The blocking form waits before returning, while the asynchronous form wraps the wait in
 * a callback. Refusals are thrown before any processing is requested.
 */
#include "bridge/page_submission.h"

#include <cstdio>
#include <utility>

#include "bridge/params_table.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/text_log.h"
#include "scripting/guarded_function.h"
#include "scripting/stack_value.h"

namespace brassvane::bridge {

namespace {

// "%", "&", "=" and "+" must stay out of this set: they are the encoding's own syntax, so a
// literal one in a name or value has to be escaped.
bool keptInFormEncoding(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@': case '-': case '_': case '.': case '~': case ':': case '/': case '?': case '#':
    case '[': case ']': case '!': case '$': case '\'': case '(': case ')': case '*': case ',':
    case ';':
      return true;
    default:
      return false;
  }
}

void appendFormComponent(std::string& out, const std::string& text) {
  // Bytes are taken as unsigned so that one above 127 prints as two hex digits: 0xE9 becomes %E9.
  // The four-character buffer holds exactly that and the terminator.
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (keptInFormEncoding(c)) {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
}

// An absent list leaves the path bare, but a present, empty one still goes through queryAddress,
// which appends "?". The fields are never set for a GET.
RequestTarget getTarget(const std::string& f, const Uri& url, const OptParams& params) {
  if (!params) return {url.path, std::nullopt};
  return {queryAddress(f, url.path, *params).toString(), std::nullopt};
}

// Only an absent list is refused; an empty one is accepted.
RequestTarget postTarget(const std::string& f, const Uri& url, const OptParams& params) {
  if (!params) throw UserError(f + " error: parameters Nothing not recognized.");
  return {url.path, params};
}

[[noreturn]] void unknownMethod(const std::string& f, const std::string& method) {
  throw UserError(f + " error: unknown method " + printedText(method) +
                  ", should be GET or POST");
}

// The timed body is empty: the call is made just for its log line.
void marker(const RefType& ref, const std::string& line) {
  timeLuaCall(ref, line, [] {});
}

struct SubmitArguments {
  std::string method;
  std::string url;
  OptParams params;
};

SubmitArguments readSubmitArguments(const RefType& ref, scripting::LuaStateRef L,
                                    const std::string& f) {
  // The block is tested before the arguments are looked at, so a blocked script gets this message
  // even when its arguments are wrong too.
  if (refScriptDownloadsBlocked(ref).load()) throw UserError("Scripted file downloads blocked.");
  const int n = scripting::luaGetTop(L);
  if (n < 2) throw UserError("Not enough parameters to " + f);
  std::optional<std::string> method = scripting::readFromStack<std::string>(L, 1);
  std::optional<std::string> url = scripting::readFromStack<std::string>(L, 2);
  if (!method || !url) throw UserError("Wrong parameters to " + f);
  OptParams params;
  // A nil third argument counts as no parameters. Arguments past the third are ignored.
  if (n >= 3) {
    const bool is_nil = scripting::luaIsNil(L, 3);
    const bool is_table = scripting::luaIsTable(L, 3);
    if (is_table) {
      params = readParamsTable(L, 3);
    } else if (!is_nil) {
      throw UserError(f + " parameter 3 is not a table");
    }
  }
  return {std::move(*method), std::move(*url), std::move(params)};
}

// Leaves two values, text below address; callers return 2 to match.
void pushPage(scripting::LuaStateRef L, const SubmittedPage& page) {
  scripting::luaPushByteString(L, page.first);
  scripting::luaPushString(L, page.second.toString());
}

SubmittedPage waitedPage(const ProcessedPageWait& wait) {
  ProcessedPage page = wait();
  return {std::move(page.text), std::move(page.finalUri)};
}

}  // namespace

// Pairs keep their order and duplicates: ("a","1"), ("b","x y") gives "a=1&b=x+y". An empty list
// gives empty text.
std::string formEncodeParams(const Params& params) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    appendFormComponent(out, params[i].first);
    out += '=';
    appendFormComponent(out, params[i].second);
  }
  return out;
}

Uri checkedPageAddress(const std::string& f, const std::string& url,
                       std::string (Uri::*shown)() const) {
  std::optional<Uri> parsed = parseUri(url);
  if (!parsed) throw UserError(f + " error: unknown url " + printedText(url));
  // The emptiness test comes first, as it guards the look at the path's first character.
  if (parsed->path.empty() || parsed->path[0] != '/' || parsed->query) {
    throw UserError(f + " error: unknown url " + ((*parsed).*shown)());
  }
  return *parsed;
}

Uri queryAddress(const std::string& f, const std::string& path, const Params& params) {
  std::string text;
  // Brackets are replaced across the whole text, path included: "/p" with ("x[]","1") is first
  // "/p?x[]=1", then "/p?x%5B%5D=1".
  for (char c : path + "?" + formEncodeParams(params)) {
    if (c == '[') {
      text += "%5B";
    } else if (c == ']') {
      text += "%5D";
    } else {
      text += c;
    }
  }
  std::optional<Uri> parsed = parseUri(text);
  if (!parsed) throw UserError(f + " error: uri " + printedText(text) + " not recognized.");
  return *parsed;
}

// The address is checked before the method, so when both are bad the address is reported. Methods
// match case-sensitively: "get" is unknown.
RequestTarget submissionTarget(const std::string& f, const std::string& method,
                               const std::string& url, const OptParams& params) {
  Uri checked = checkedPageAddress(f, url);
  if (method == "GET") return getTarget(f, checked, params);
  if (method == "POST") return postTarget(f, checked, params);
  unknownMethod(f, method);
}

SubmittedPage submit_page(const RefType& ref, const std::string& method, const std::string& url,
                          const OptParams& params) {
  const std::string f = "submit_page";
  return timeLuaCall(ref, f, [&] {
    return timeLuaCall(ref, f + " results", [&] {
      Uri checked = checkedPageAddress(f, url);
      // Refused before the next timer, whose label contains the method, so only GET or POST gets
      // into that label.
      if (method != "GET" && method != "POST") unknownMethod(f, method);
      return timeLuaCall(ref, f + " " + method, [&] {
        RequestTarget target =
            method == "GET" ? getTarget(f, checked, params) : postTarget(f, checked, params);
        // The wait happens inside all three timers, so each of their durations includes the page's
        // processing.
        return waitedPage(refProcessPage(ref)(ref, uriFromString(target.target), target.fields));
      });
    });
  });
}

std::function<SubmittedPage()> async_submit_page(const RefType& ref, const std::string& method,
                                                 const std::string& url,
                                                 const OptParams& params) {
  const std::string f = "async_submit_page";
  return timeLuaCall(ref, f, [&] {
    return timeLuaCall(ref, f + " results", [&] {
      Uri checked = checkedPageAddress(f, url);
      if (method != "GET" && method != "POST") unknownMethod(f, method);
      // Unlike in submit_page, this timer covers only building the target; requesting the page
      // falls under the outer two, and the wait under none of them.
      RequestTarget target = timeLuaCall(ref, f + " " + method, [&] {
        return method == "GET" ? getTarget(f, checked, params) : postTarget(f, checked, params);
      });
      ProcessedPageWait wait =
          refProcessPage(ref)(ref, uriFromString(target.target), target.fields);
      return std::function<SubmittedPage()>([wait = std::move(wait)] { return waitedPage(wait); });
    });
  });
}

int submit_page_func(const RefType& ref, scripting::LuaStateRef L) {
  marker(ref, "> submit_page_func");
  SubmitArguments args = readSubmitArguments(ref, L, "submit_page");
  SubmittedPage page = submit_page(ref, args.method, args.url, args.params);
  pushPage(L, page);
  // Reached only on success: an exception leaves the opening marker without a closing one.
  marker(ref, "< submit_page_func " + page.second.toString());
  return 2;
}

int async_submit_page_func(const RefType& ref, scripting::LuaStateRef L) {
  marker(ref, "> async_submit_page_func");
  SubmitArguments args = readSubmitArguments(ref, L, "async_submit_page");
  std::function<SubmittedPage()> action =
      async_submit_page(ref, args.method, args.url, args.params);
  marker(ref, "< async_submit_page_func requested");
  // The callback can run after this call has returned, so it owns a copy of the context and the
  // action instead of holding references to them.
  scripting::pushGuardedFunction(
      L,
      [ref, action = std::move(action)](scripting::LuaStateRef state) {
        SubmittedPage page = action();
        marker(ref, "< async_submit_page_func result " + page.second.toString());
        pushPage(state, page);
        return 2;
      },
      "async_submit_page_callback");
  return 1;
}

void pushSubmitPage(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushGuardedFunction(
      L, [ref](scripting::LuaStateRef state) { return submit_page_func(*ref, state); }, name);
}

void pushAsyncSubmitPage(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushGuardedFunction(
      L, [ref](scripting::LuaStateRef state) { return async_submit_page_func(*ref, state); }, name);
}

}  // namespace brassvane::bridge
