// The small functions every script has, run inside real scripts of a logged-in
// session: their results and errors, and the lines they write to lua-log.txt and
// timing-log.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/direct_requests.h"
#include "core/records.h"
#include "game_session_fixture.h"
#include "gamedata/remote_sources.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::GameSessionFixture;
using bridge_testing::Level;

// Equal, or for a pattern with one "*": the same text before and after it.
bool matches(const std::string& actual, const std::string& pattern) {
  // The size check keeps head and tail from overlapping: "aba" does not match "ab*ba", although it
  // starts with "ab" and ends with "ba", because 3 is less than 2 + 2.
  size_t star = pattern.find('*');
  if (star == std::string::npos) return actual == pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return actual.size() >= head.size() + tail.size() && actual.rfind(head, 0) == 0 &&
         actual.compare(actual.size() - tail.size(), tail.size(), tail) == 0;
}

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

using UtilityFunctionsTest = GameSessionFixture;

TEST_F(UtilityFunctionsTest, DebugPrintWritesItsTextToTheLuaLog) {
  // The script sees the Lua escapes \195\169 and \0, so the text holds the two UTF-8 bytes of an
  // accented e and a NUL in its middle. Both have to reach the log unchanged.
  EXPECT_EQ(run("return brassvane_debug_print('caf\\195\\169 \\0 x')"), "ok:nil");
  std::vector<std::string> lines = drainedLines("lua-log.txt");
  ASSERT_FALSE(lines.empty());
  // The NUL is appended as a char of its own, because a string literal added to a std::string ends
  // at its first NUL and " x" would be lost.
  const std::string expected_end = std::string("] brassvane_debug_print: caf\xC3\xA9 ") + '\0' + " x";
  EXPECT_TRUE(lines.back().size() > expected_end.size() &&
              lines.back().compare(lines.back().size() - expected_end.size(), std::string::npos,
                                   expected_end) == 0)
      << lines.back();
  EXPECT_EQ(lines.back().substr(0, 1), "[");
  EXPECT_EQ(console_, "");

  // pcall catches the argument error inside the script, so the run counts as "ok" and the message
  // comes back as the second value.
  EXPECT_EQ(run("return pcall(brassvane_debug_print)"),
            "ok:false|bad argument #1 to '?' (string expected, got no value)");
}

TEST_F(UtilityFunctionsTest, LogTimeIntervalRunsTheFunctionInsideAnInterval) {
  struct Case {
    std::string snippet;
    std::string result;
    std::string interval;  // label of the interval written, or "" for none
  };
  // The label may be a string or a number, and the last argument is what gets called. The 'num'
  // row shows that a value that cannot be called fails only after the interval has begun, whereas
  // too few parameters or a label of the wrong type are refused up front.
  const std::vector<Case> cases = {
      {"return brassvane_log_time_interval('sum', function() return 1, 2 end)", "ok:1|2",
       "lua:sum"},
      {"return brassvane_log_time_interval(5, function() return 'x' end)", "ok:x", "lua:5"},
      // Values between the label and the function come back ahead of its results.
      {"return brassvane_log_time_interval('mid', 'a', function() return 3 end)", "ok:a|3",
       "lua:mid"},
      {"return brassvane_log_time_interval('none', function() end)", "ok:", "lua:none"},
      {"return brassvane_log_time_interval('boom', function() error('bad thing') end)",
       "err:user error ([string \"*\"]:1: bad thing)",
       "lua:boom"},
      {"return brassvane_log_time_interval('tbl', function() error({}) end)",
       "err:user error ((error object is a table value))", "lua:tbl"},
      {"return brassvane_log_time_interval('num', 3)",
       "err:user error (attempt to call a number value)", "lua:num"},
      {"return brassvane_log_time_interval()",
       "err:user error (Not enough parameters to brassvane_log_time_interval)", ""},
      {"return brassvane_log_time_interval(function() end)",
       "err:user error (Not enough parameters to brassvane_log_time_interval)", ""},
      {"return brassvane_log_time_interval({}, function() end)",
       "err:user error (Wrong parameters to brassvane_log_time_interval)", ""},
      {"return brassvane_log_time_interval(nil, function() end)",
       "err:user error (Wrong parameters to brassvane_log_time_interval)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    // The timing log keeps growing over the rows, so the lines already there are counted first and
    // cut off after the run. Without that, a row would be judged on the intervals of earlier ones
    // too.
    const size_t before = drainedLines("timing-log.txt").size();
    std::string result = run(c.snippet);
    EXPECT_TRUE(matches(result, c.result)) << result;
    std::vector<std::string> lines = drainedLines("timing-log.txt");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    int starts = 0, ends = 0;
    for (const std::string& line : lines) {
      // Other code may write intervals to the same log, so lines without this row's label are
      // passed over. Of the rest, ">] " marks a start, and "<] " together with a duration in "ms)"
      // marks an end.
      if (c.interval.empty() || line.find("] " + c.interval) == std::string::npos) continue;
      if (line.find(">] ") != std::string::npos) ++starts;
      if (line.find("<] ") != std::string::npos && line.find("ms)") != std::string::npos) ++ends;
    }
    EXPECT_EQ(starts, c.interval.empty() ? 0 : 1);
    // The end line is written when the function fails too.
    EXPECT_EQ(ends, c.interval.empty() ? 0 : 1);
    // substr(4) drops the "err:" prefix, which leaves the message as the console prints it. The
    // actual result is used instead of the expected one because the latter may hold a "*".
    if (c.result.rfind("err:", 0) == 0) {
      EXPECT_NE(console_.find("lua.nv error in brassvane_log_time_interval: " + result.substr(4)),
                std::string::npos)
          << console_;
    }
  }
}

// The key must be returned to the script while the logs and the console show nothing but the
// call's name.
TEST_F(UtilityFunctionsTest, ShutdownKeyReachesTheScriptButNoLog) {
  ref.globalStuff->shutdownSecretKey = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(run("return get_shutdown_secret_key('ignored')"),
            "ok:0123456789abcdef0123456789abcdef");
  std::vector<std::string> lines = drainedLines("lua-log.txt");
  ASSERT_FALSE(lines.empty());
  // 27 is the length of the expected ending: 4 characters for "ms] " and 23 for the function name.
  // Comparing the end of the line shows that neither the key nor the argument follows the name.
  EXPECT_EQ(lines.back().substr(lines.back().size() - 27), "ms] get_shutdown_secret_key");
  for (const char* file : {"lua-log.txt", "timing-log.txt"}) {
    // Searches for 16 characters, which the 32-character key holds twice, so a log with only half
    // of the key fails as well.
    EXPECT_FALSE(anyLineContains(drainedLines(file), "0123456789abcdef")) << file;
  }
  EXPECT_EQ(console_.find("0123456789abcdef"), std::string::npos);
}

TEST_F(UtilityFunctionsTest, BlockLuaScriptingStopsPageSubmissionEverywhere) {
  ASSERT_FALSE(ref.globalStuff->scriptDownloadsBlocked.load());
  // select('#', ...) counts the returned values, which tells no result at all from a single nil.
  // The two arguments are accepted and have no effect.
  EXPECT_EQ(run("return select('#', block_lua_scripting(1, 2))"), "ok:0");
  EXPECT_TRUE(ref.globalStuff->scriptDownloadsBlocked.load());
  // The block is a flag in globalStuff, not in the Lua instance, so it also holds for this
  // separate run.
  EXPECT_EQ(run("return submit_page('GET', '/main.php')"),
            "err:user error (Scripted file downloads blocked.)");
  // block_lua_scripting is not timed.
  EXPECT_FALSE(anyLineContains(drainedLines("lua-log.txt"), "block_lua_scripting"));
}

TEST_F(UtilityFunctionsTest, CanReadStateIsThatOfTheRequestThatMadeTheInstance) {
  EXPECT_EQ(run("return can_read_state()"), "ok:yes");
  // An automate instance made while the state is not readable is a temporary one
  // with that request's answer. The whenever instance is cached whatever the state:
  // made while it was not readable, it keeps saying no.
  ref.stateLoaded = false;
  // No whenever script may run in this test before stateLoaded turns false. An earlier one would
  // have cached an instance that answers yes, and both whenever checks below would fail.
  EXPECT_EQ(run("return can_read_state()"), "ok:no");
  EXPECT_EQ(run("return can_read_state()", Level::kWhenever), "ok:no");
  ref.stateLoaded = true;
  EXPECT_EQ(run("return can_read_state()", Level::kWhenever), "ok:no");
}

TEST_F(UtilityFunctionsTest, VersionsAndCharacterPane) {
  EXPECT_EQ(run("return get_current_brassvane_version()"), "ok:3.0-release-candidate-3");

  // Installs a fetcher that does real requests, so the version lookup reaches the fixture's
  // server. The setting is global, which is why the test takes it back once the version checks are
  // done.
  gamedata::setUrlFetcher([](const std::string& user_agent, const Uri& uri) {
    return client::getUrlText(user_agent, uri);
  });
  page("/brassvane/latest-version", bridge_testing::httpOk(" 3.1-final\n"));
  {
    // The variable lives as long as this block. The call after the block therefore runs without it
    // and must fail with the name of the setting. Inside, the blanks around " 3.1-final\n" are
    // trimmed, and a page that is no version gives "?".
    testing::ScopedEnv latest("BRASSVANE_LATEST_VERSION_URL",
                              serverUrl("").c_str());
    EXPECT_EQ(run("return get_latest_brassvane_version()"), "ok:3.1-final");
    page("/brassvane/latest-version", bridge_testing::httpOk("<html>gone</html>"));
    EXPECT_EQ(run("return get_latest_brassvane_version()"), "ok:?");
  }
  EXPECT_EQ(run("return get_latest_brassvane_version()"),
            "err:user error (the remote address setting BRASSVANE_LATEST_VERSION_URL is not set)");
  gamedata::setUrlFetcher(nullptr);

  // The byte 0xE9 alone is not valid UTF-8, so this also checks that the pane's text is passed on
  // as bytes, without decoding.
  page("/charpane.php", bridge_testing::httpOk("<html>pane \xE9</html>"));
  EXPECT_EQ(run("return get_raw_charpane_text()"), "ok:<html>pane \xE9</html>");
  EXPECT_EQ(targets("/charpane.php").size(), 1u);
  EXPECT_EQ(run("return get_raw_charpane_text()"), "ok:<html>pane \xE9</html>");
  EXPECT_EQ(targets("/charpane.php").size(), 2u);  // fetched anew each call
  page("/charpane.php", "HTTP/1.1 302 Found\r\nLocation: /login.php\r\nContent-Length: 0\r\n\r\n");
  page("/login.php", bridge_testing::httpOk("log in"));
  // A redirect to the login page is reported as "Not logged in", without the "user error" wrapping
  // of other failures, and leaves the console empty.
  EXPECT_EQ(run("return get_raw_charpane_text()"), "err:Not logged in");
  EXPECT_EQ(console_, "");
}

TEST_F(UtilityFunctionsTest, ResetFightStateRemovesTheFightVariablesOnly) {
  // Two variables lie in the 'fight' scope. The other two only have "fight" in their names, so a
  // reset that matched names instead of the scope would remove them as well.
  ASSERT_EQ(run("set_state('fight', 'a', '1') set_state('fight', 'b', '2') "
                "set_state('day', 'fightless', '3') set_state('ascension', 'fight.c', '4')",
                Level::kProcess),
            "ok:");
  EXPECT_EQ(run("return reset_fight_state()", Level::kPrinter), "ok:nil");
  // A removed variable reads as the empty string, so the four values joined by "|" give "||3|4".
  EXPECT_EQ(run("return get_state('fight', 'a'), get_state('fight', 'b'), "
                "get_state('day', 'fightless'), get_state('ascension', 'fight.c')",
                Level::kPrinter),
            "ok:||3|4");
  // Only printer and process scripts have it.
  EXPECT_EQ(run("return reset_fight_state"), "ok:nil");
  EXPECT_EQ(run("return reset_fight_state", Level::kWhenever), "ok:nil");
}

}  // namespace
}  // namespace brassvane::bridge
