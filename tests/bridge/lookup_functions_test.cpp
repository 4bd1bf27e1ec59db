// Item and player lookups as scripts call them, against the fake game server:
// what is requested, what comes back, and how failures reach the script.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/game_api.h"
#include "client/http_message.h"
#include "game_session_fixture.h"
#include "support/eventually.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::httpOk;
using bridge_testing::Level;

class LookupFunctionsTest : public bridge_testing::GameSessionFixture {
 protected:
  static std::string whoisTarget(const std::string& name) {
    return "/submitnewchat.php?" + client::urlEncodeVars({{"pwd", "f00d"}, {"graf", "/whois " + name}});
  }
  static std::string link(const std::string& digits) {
    return "<a target=mainpane href=\"showplayer.php?who=" + digits + "\">";
  }
};

TEST_F(LookupFunctionsTest, PlayerIdNeedsExactlyOneProfileLink) {
  page(whoisTarget("Some One"), httpOk("<b>Some One</b> is " + link("0042") + "Some One</a>"));
  page(whoisTarget("Nobody"), httpOk("Unknown player."));
  page(whoisTarget("Twins"), httpOk(link("1") + "x</a> " + link("2") + "y</a>"));
  page(whoisTarget("5"), httpOk(link("7") + "5</a>"));
  page(whoisTarget("Caf\xC3\xA9"), httpOk(link("9") + "</a>"));
  page(whoisTarget("Gone"), "HTTP/1.1 302 Found\r\nLocation: /login.php\r\nContent-Length: 0\r\n\r\n");
  page("/login.php", httpOk("log in"));
  struct Case {
    std::string call;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"get_player_id('Some One')", "ok:42"},
      {"get_player_id('Nobody')", "ok:-1"},
      {"get_player_id('Twins')", "ok:-1"},
      {"get_player_id(5)", "ok:7"},
      {"get_player_id('Caf\\195\\169')", "ok:9"},
      {"get_player_id('Gone')", "err:Not logged in"},
      {"get_player_id()", "err:bad argument #1 to '?' (string expected, got no value)"},
      {"get_player_id({})", "err:bad argument #1 to '?' (string expected, got table)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(run("return " + c.call, Level::kWhenever), c.result);
    EXPECT_EQ(console_.find("lua.nv"), std::string::npos);
  }
  EXPECT_EQ(targets("/submitnewchat.php").size(), 6u);
  // Only chat scripts have it.
  EXPECT_EQ(run("return get_player_id"), "ok:nil");
}

TEST_F(LookupFunctionsTest, ItemInfoCallbackGivesTheAnswer) {
  auto item = [](long long id) { return client::itemApiPath(WholeNumber(id)); };
  for (long long id : {1234LL, 13LL, 12LL, 14LL, -3LL}) {
    page(item(id), httpOk("{\"id\":\"" + std::to_string(id) +
                          "\",\"name\":\"caf\\u00e9\",\"count\":2,\"gone\":null}"));
  }
  page(item(66), httpOk("not json"));
  page(item(67), "HTTP/1.1 302 Found\r\nLocation: /login.php\r\nContent-Length: 0\r\n\r\n");
  page("/login.php", httpOk("log in"));
  struct Case {
    std::string id;        // the argument as Lua source
    std::string result;    // of the callback: "ok:" + id|name|count|gone, or "err:" + error
    long long requested;   // the id asked for
  };
  const std::vector<Case> cases = {
      {"1234", "ok:1234|caf\xC3\xA9|2|nil", 1234},
      {"'1234'", "ok:1234|caf\xC3\xA9|2|nil", 1234},
      {"12.7", "ok:13|caf\xC3\xA9|2|nil", 13},
      {"12.5", "ok:12|caf\xC3\xA9|2|nil", 12},
      {"13.5", "ok:14|caf\xC3\xA9|2|nil", 14},
      {"-3", "ok:-3|caf\xC3\xA9|2|nil", -3},
      {"66", "err:Error loading API, page returned: not json", 66},
      {"67", "err:Not logged in", 67},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const size_t before = targets(item(c.requested)).size();
    // Called twice: the same answer, one request.
    std::string snippet =
        "local cb = get_api_itemid_info(" + c.id + ", 'extra')\n"
        "local function get() local t = cb() return t.id, t.name, t.count, t.gone end\n"
        "local ok1, a1, b1, c1, d1 = pcall(get)\n"
        "local ok2, a2, b2, c2, d2 = pcall(get)\n"
        "assert(ok1 == ok2 and a1 == a2 and b1 == b2 and c1 == c2 and d1 == d2, 'differ')\n"
        "if not ok1 then error(a1, 0) end\n"
        "return a1, b1, c1, d1\n";
    EXPECT_EQ(run(snippet), c.result);
    EXPECT_EQ(targets(item(c.requested)).size(), before + 1);
    if (c.result.rfind("err:", 0) == 0) {
      EXPECT_NE(console_.find("lua.nv error in get_api_itemid_info_callback: " + c.result.substr(4)),
                std::string::npos)
          << console_;
    }
    // The reply that is not JSON is shown; the second call shows it again.
    if (c.requested == 66) {
      EXPECT_NE(console_.find("API item returned:"), std::string::npos);
    }
  }

  // Without an integer there is no result and nothing is asked; the call is timed.
  const size_t requests = targets("/api.php?what=item&").size();
  const size_t timed = drainedLines("lua-log.txt").size();
  for (const std::string arg : {"", "'abc'", "{}", "nil", "0/0", "1/0", "-1/0", "2^31", "-2^31 - 1"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(run("return select('#', get_api_itemid_info(" + arg + "))"), "ok:0");
    EXPECT_EQ(console_, "");
  }
  EXPECT_EQ(targets("/api.php?what=item&").size(), requests);
  std::vector<std::string> lines = drainedLines("lua-log.txt");
  const std::string timing_end = "ms] get_api_itemid_info";
  int item_lines = 0;
  for (size_t i = timed; i < lines.size(); ++i) {
    item_lines += lines[i].size() > timing_end.size() &&
                  lines[i].substr(lines[i].size() - timing_end.size()) == timing_end;
  }
  EXPECT_EQ(item_lines, 9);

  // A callback never called: the request goes out all the same.
  page(item(77), httpOk("{}"));
  EXPECT_EQ(run("get_api_itemid_info(77) return 'done'", Level::kPrinter), "ok:done");
  // The fake server records a request before answering it.
  testing::eventually([&] { return !targets(item(77)).empty(); });
  EXPECT_EQ(targets(item(77)).size(), 1u);
  EXPECT_EQ(run("return get_api_itemid_info", Level::kWhenever), "ok:nil");
}

}  // namespace
}  // namespace brassvane::bridge
