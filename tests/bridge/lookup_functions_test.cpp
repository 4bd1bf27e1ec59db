// Item and player lookups as scripts call them, against the fake game server:
// what is requested, what comes back, and how failures reach the script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/http_message.h"
#include "game_session_fixture.h"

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

}  // namespace
}  // namespace brassvane::bridge
