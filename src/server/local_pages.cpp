/*
 * Answers a few fixed paths inside the program instead of passing them on to the game. A lookup by
 * path yields an entry of one shared table, and the caller then runs that entry's action with the
 * request's context and parameters. The actions test neither the form token nor whether state can
 * be read, so they must be reached through the handler that does both.
 */
#include "server/local_pages.h"

#include <utility>
#include <variant>
#include <vector>

#include "bridge/entry_points.h"
#include "bridge/instance_cache.h"
#include "bridge/page_notice.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/query_params.h"
#include "server/page_request_handler.h"
#include "server/page_response.h"
#include "server/run_log_page.h"
#include "state/state_variables.h"

namespace brassvane::server {

std::span<const LocalPage> localPages() {
  // Built on the first call and not changed afterwards, so spans and entry pointers handed out
  // stay valid until the process ends.
  static const std::vector<LocalPage> pages = {
      {"/custom-clear-lua-script-cache", clearLuaScriptCachePage},
      {"/custom-logs", customLogsLocalPage},
      {"/custom-settings", customSettingsPage},
      {"/brassvane-automation-script", automationScriptPage},
  };
  return pages;
}

const LocalPage* findLocalPage(const std::string& path) {
  // Iterating by reference matters: the address returned must be that of the table's entry, not of
  // a loop copy.
  for (const LocalPage& page : localPages()) {
    if (page.path == path) return &page;
  }
  return nullptr;
}

Response clearLuaScriptCachePage(const LocalPageRequest& request) {
  bridge::clearLuaInstanceCache(refSessionData(request.ref));
  refScriptDownloadsBlocked(request.ref).store(false);
  return makeHtmlResponse("Cleared Lua script cache.", {});
}

Response customSettingsPage(const LocalPageRequest& request) {
  const Params& parameters = request.parameters;
  // The query pairs come first in the parameters, so a name given in both places takes its query
  // value. Without an action nothing is set and the page is just printed.
  if (const std::string* action = firstParamValue(parameters, "action")) {
    if (*action != "set state") {
      throw InternalError("Custom settings action not recognized: " + *action);
    }
    const std::string* scope = firstParamValue(parameters, "stateset");
    const std::string* name = firstParamValue(parameters, "name");
    const std::string* value = firstParamValue(parameters, "value");
    // An absent field changes nothing and is not reported. An absent value is not an empty one:
    // "value=" removes the variable, while leaving the field out keeps it.
    if (scope && name && value) {
      if (value->empty()) {
        state::unsetState(request.ref, *scope, *name);
      } else {
        state::setState(request.ref, *scope, *name, *value);
      }
    }
  }
  // Nothing was fetched, so the requested address also stands as the retrieved one.
  return makePageResponse(request.ref, request.requested, request.requested, {}, request.fields,
                          "Empty page.");
}

Response automationScriptPage(const LocalPageRequest& request) {
  if (!automationEnabled(request.ref)) {
    return makeHtmlResponse(
        "Automation is currently disabled (scripts are not allowed to download pages). Go to the "
        "brassvane settings to change it.",
        {});
  }
  // The presence of form fields decides the method, so even an empty form counts as "POST".
  auto intercepted = bridge::runInterceptScript(request.ref, request.requested,
                                                request.parameters, request.fields ? "POST" : "GET");
  std::string text;
  Uri retrieved;
  if (auto* error = std::get_if<bridge::ScriptError>(&intercepted)) {
    std::string notice = scriptFailureText("intercept.lua", *error);
    consoleLine(notice);
    text = bridge::addErrorNotice(notice, "{ Brassvane automation script. }");
    retrieved = uriFromString("/error");
  } else {
    auto& page = std::get<bridge::InterceptedPage>(intercepted);
    text = std::move(page.text);
    retrieved = std::move(page.retrievedUri);
  }
  // Unlike an ordinary page, a failed script is still printed, and automate.lua
  // never runs here.
  return makePageResponse(request.ref, request.requested, retrieved, {}, request.fields, text);
}

}  // namespace brassvane::server
