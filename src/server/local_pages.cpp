#include "server/local_pages.h"

#include <vector>

#include "bridge/instance_cache.h"
#include "server/run_log_page.h"

namespace brassvane::server {

std::span<const LocalPage> localPages() {
  static const std::vector<LocalPage> pages = {
      {"/custom-clear-lua-script-cache", clearLuaScriptCachePage},
      {"/custom-logs", customLogsLocalPage},
  };
  return pages;
}

Response clearLuaScriptCachePage(const LocalPageRequest& request) {
  bridge::clearLuaInstanceCache(refSessionData(request.ref));
  refScriptDownloadsBlocked(request.ref).store(false);
  return makeHtmlResponse("Cleared Lua script cache.", {});
}

}  // namespace brassvane::server
