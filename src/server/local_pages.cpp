#include "server/local_pages.h"

#include <vector>

#include "bridge/instance_cache.h"

namespace brassvane::server {

std::span<const LocalPage> localPages() {
  static const std::vector<LocalPage> pages = {
      {"/custom-clear-lua-script-cache", clearLuaScriptCachePage},
  };
  return pages;
}

const LocalPage* findLocalPage(const std::string& path) {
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

}  // namespace brassvane::server
