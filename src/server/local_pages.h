// The program's own pages on the local port. Each is reached only through the
// page request handler, with the state loaded and the form token checked.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "core/records.h"
#include "server/response.h"

namespace brassvane::server {

// What a local page action is given.
struct LocalPageRequest {
  const RefType& ref;
  const Uri& requested;
  const OptParams& fields;
  const Params& parameters;  // The query pairs, then the form fields.
};

struct LocalPage {
  std::string path;
  std::function<Response(const LocalPageRequest&)> action;
};

// The local pages by exact path.
std::span<const LocalPage> localPages();
// The page of that exact path, or nothing.
const LocalPage* findLocalPage(const std::string& path);

// "/custom-clear-lua-script-cache": empties the session's Lua instance cache, then
// lets scripts submit pages again.
Response clearLuaScriptCachePage(const LocalPageRequest& request);

// "/custom-settings": with the action "set state" and a scope ("stateset"), a
// name and a value, sets that one variable through the state store, or removes
// it when the value is empty; then the printed "Empty page.". Any other action
// fails with InternalError before anything changes.
Response customSettingsPage(const LocalPageRequest& request);

// "/brassvane-automation-script": runs "scripts/intercept.lua" for this request
// and prints the page it gives (or its failure notice over a placeholder page),
// unless the character switched automation off.
Response automationScriptPage(const LocalPageRequest& request);

}  // namespace brassvane::server
