// make_href as scripts call it: the address checks and their messages, the
// query it builds from a params table, and that a password never shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "game_session_fixture.h"

namespace brassvane::bridge {
namespace {

class LinkBuildingTest : public bridge_testing::BridgeFixture {
 protected:
  LinkBuildingTest() { writeScript("scripts/automate.lua", bridge_testing::kSnippetRunner); }

  std::string run(const std::string& snippet) {
    testing::CapturedStdout console;
    const Uri uri = uriFromString("/main.php");
    ScriptOutcome<std::string> outcome = runAutomateScript(ref, uri, uri, snippet, {});
    console_ = console.text();
    if (auto* error = std::get_if<ScriptError>(&outcome)) return "script error: " + error->message;
    return std::get<std::string>(outcome);
  }

  std::string console_;
};

TEST_F(LinkBuildingTest, Links) {
  struct Case {
    std::string call;    // the arguments of make_href
    std::string result;  // "ok:" + the link, or "err:" + the Lua error
  };
  const std::vector<Case> cases = {
      {"'/fight.php'", "ok:/fight.php"},
      {"'/fight.php', nil", "ok:/fight.php"},
      {"'/fight.php', {{key='which', value='2'}}", "ok:/fight.php?which=2"},
      {"'/fight.php', {}", "ok:/fight.php?"},
      {"'/fight.php', {which=2}", "ok:/fight.php?"},
      {"'/fight.php', {{key='a', value='1'}, {key='a', value='2'}}", "ok:/fight.php?a=1&a=2"},
      {"'/fight.php', nil, 'ignored'", "ok:/fight.php"},
      {"'http://www.qelmarch.com:8080/fight.php'", "ok:http://www.qelmarch.com:8080/fight.php"},
      {"'http://www.qelmarch.com/fight.php', {{key='x', value='1'}}", "ok:/fight.php?x=1"},
      {"'/fight.php#top'", "ok:/fight.php#top"},
      {"'/fight.php#top', {{key='x', value='1'}}", "ok:/fight.php?x=1"},
      // A password in the address is never part of a link or a message.
      {"'http://me:hunter2@www.qelmarch.com/fight.php'",
       "ok:http://me:...@www.qelmarch.com/fight.php"},
      {"'http://me:@www.qelmarch.com/fight.php'", "ok:http://me:@www.qelmarch.com/fight.php"},
      {"'http://me@www.qelmarch.com/fight.php'", "ok:http://me@www.qelmarch.com/fight.php"},
      {"'http://me:hunter2@www.qelmarch.com'",
       "err:user error (make_href error: unknown url http://me:...@www.qelmarch.com)"},
      {"'http://me:hunter2@www.qelmarch.com/x.php?y=1'",
       "err:user error (make_href error: unknown url http://me:...@www.qelmarch.com/x.php?y=1)"},
      {"'game.php'", "err:user error (make_href error: unknown url game.php)"},
      {"'/fight page.php'", "err:user error (make_href error: unknown url \"/fight page.php\")"},
      {"'/fight.php?which=2'", "err:user error (make_href error: unknown url /fight.php?which=2)"},
      {"'/fight.php?'", "err:user error (make_href error: unknown url /fight.php?)"},
      {"'/fight.php?', {}", "err:user error (make_href error: unknown url /fight.php?)"},
      {"5", "err:user error (make_href error: unknown url 5)"},
      {"'/s.php', {{key='v', value='a b&c'}}", "ok:/s.php?v=a+b%26c"},
      {"'/s.php', {{key='whichitem[]', value='[1]'}}", "ok:/s.php?whichitem%5B%5D=%5B1%5D"},
      {"'/s.php', {{key='v', value='100%'}}", "ok:/s.php?v=100%25"},
      {"'/s.php', {{key='v', value='caf\\195\\169'}}", "ok:/s.php?v=caf%C3%A9"},
      {"'/s.php', {{key='v', value=':/?@-_.~!$\\'()*,;'}}", "ok:/s.php?v=:/?@-_.~!$'()*,;"},
      {"'/s.php', {{key='v', value='=+\"<>\\\\^`{|}\\0\\n'}}",
       "ok:/s.php?v=%3D%2B%22%3C%3E%5C%5E%60%7B%7C%7D%00%0A"},
      {"'/s.php', {{key='v', value='a#frag'}}", "ok:/s.php?v=a#frag"},
      {"'/s.php', {{key='v', value='a#b#c'}}",
       "err:user error (make_href error: uri \"/s.php?v=a#b#c\" not recognized.)"},
      {"", "err:user error (Not enough parameters to make_href)"},
      {"{}", "err:user error (Wrong parameters to make_href)"},
      {"{}, 'x'", "err:user error (Wrong parameters to make_href)"},
      {"'/fight.php', 'x'", "err:user error (make_href parameter 2 is not a table)"},
      {"'/fight.php', 3", "err:user error (make_href parameter 2 is not a table)"},
      {"'/fight.php', {{key=1, value='x'}}",
       "err:user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(run("return make_href(" + c.call + ")"), c.result);
    if (c.result.rfind("err:", 0) == 0) {
      EXPECT_EQ(console_, "lua.nv error in make_href: " + c.result.substr(4) + "\n");
    } else {
      EXPECT_EQ(console_, "");
    }
    EXPECT_EQ(console_.find("hunter2"), std::string::npos);
  }
  // make_href writes no timing line.
  for (const std::string& line : drainedLines("lua-log.txt")) {
    EXPECT_EQ(line.find("make_href"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brassvane::bridge
