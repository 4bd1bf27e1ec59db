// Script functions through the running program: state that a page's scripts set
// is there on the next page, and a script's block on page loads holds until the
// cache-clearing page lifts it.
#include <gtest/gtest.h>

#include <string>

#include "support/pipeline_harness.h"
#include "support/working_directory.h"

namespace brassvane::server::pipeline_testing {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

#define EXPECT_CONTAINS(text, part) EXPECT_TRUE(contains(text, part)) << (text)
#define EXPECT_LACKS(text, part) EXPECT_FALSE(contains(text, part)) << (text)

constexpr const char* kPassIntercept =
    "return function(t) return submit_page(t.request_type, t.requestpath) end\n";
constexpr const char* kPassThrough = "return function(t) return t.text end\n";

TEST(ScriptFunctions, StateSetOnOnePageIsReadOnTheNext) {
  FakeGame game;
  Proxy proxy(game);
  // Each processed page counts itself in a day variable; the first one also keeps
  // a text with a zero byte and UTF-8 in a session variable.
  proxy.writeScript("process-page.lua",
                    "return function(t)\n"
                    "  local n = (tonumber(get_state('day', 'visits')) or 0) + 1\n"
                    "  set_state('day', 'visits', tostring(n))\n"
                    "  if t.path == '/first.php' then set_state('session', 'note', 'caf\\195\\169\\0!') end\n"
                    "  return t.text\n"
                    "end\n");
  proxy.writeScript("printer.lua",
                    "return function(t)\n"
                    "  local note = get_state('session', 'note')\n"
                    "  return t.text .. '<!--visits ' .. get_state('day', 'visits') .. ' note ' ..\n"
                    "         tostring(note == 'caf\\195\\169\\0!') .. '-->'\n"
                    "end\n");
  proxy.writeScript("intercept.lua", kPassIntercept);
  proxy.writeScript("automate.lua", kPassThrough);
  testing::CapturedStdout console;
  proxy.start();

  EXPECT_CONTAINS(proxy.get("/first.php").body, "<!--visits 1 note true-->");
  EXPECT_CONTAINS(proxy.get("/second.php").body, "<!--visits 2 note true-->");
  EXPECT_CONTAINS(proxy.get("/third.php").body, "<!--visits 3 note true-->");
}

TEST(ScriptFunctions, BlockedPageLoadsUntilTheCacheIsCleared) {
  FakeGame game;
  Proxy proxy(game);
  proxy.writeScript("intercept.lua",
                    "return function(t)\n"
                    "  if t.requestpath == '/block.php' then block_lua_scripting() end\n"
                    "  return submit_page(t.request_type, t.requestpath)\n"
                    "end\n");
  proxy.writeScript("process-page.lua", kPassThrough);
  proxy.writeScript("printer.lua", kPassThrough);
  proxy.writeScript("automate.lua", kPassThrough);
  testing::CapturedStdout console;
  proxy.start();

  EXPECT_CONTAINS(proxy.get("/main.php").body, FakeGame::pageFor("/main.php"));
  const std::string blocked = "user error (Scripted file downloads blocked.)";
  HttpAnswer blocking = proxy.get("/block.php");
  EXPECT_CONTAINS(blocking.body, "intercept.lua error: ");
  EXPECT_CONTAINS(blocking.body, blocked);
  HttpAnswer later = proxy.get("/main.php");
  EXPECT_CONTAINS(later.body, blocked);
  EXPECT_LACKS(later.body, FakeGame::pageFor("/main.php"));

  EXPECT_EQ(proxy.get("/custom-clear-lua-script-cache?pwd=wrong").body, "Invalid pwd field");
  EXPECT_CONTAINS(proxy.get("/main.php").body, blocked);
  EXPECT_EQ(proxy.get(std::string("/custom-clear-lua-script-cache?pwd=") + FakeGame::kPwd).body,
            "Cleared Lua script cache.");
  HttpAnswer cleared = proxy.get("/main.php");
  EXPECT_CONTAINS(cleared.body, FakeGame::pageFor("/main.php"));
  EXPECT_LACKS(cleared.body, blocked);
  // Nothing of the blocked pages reached the game server.
  for (const std::string& line : game.requestLines()) EXPECT_LACKS(line, "/block.php");
}

}  // namespace
}  // namespace brassvane::server::pipeline_testing
