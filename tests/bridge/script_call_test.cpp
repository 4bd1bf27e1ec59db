#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/instance_cache.h"
#include "bridge/lua_instance.h"
#include "bridge/script_call.h"
#include "bridge_fixture.h"
#include "scripting/lua_api.h"
#include "support/working_directory.h"

namespace brassvane::bridge {
namespace {

using namespace std::string_literals;
using bridge_testing::BridgeFixture;
using bridge_testing::consoleLines;

class ScriptCallTest : public BridgeFixture {
 protected:
  ScriptOutcome<ScriptValues> quietRun(const std::string& file, const Params& params,
                                       const std::string& page) {
    testing::CapturedStdout captured;
    // Console text is kept apart from the outcome because a failed call reports in both places.
    auto outcome = run_lua_code("process", file, ref, params, page);
    console_ = captured.text();
    return outcome;
  }
  std::string console_;
};

bool startsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares as unequal, so it gives false without a length check.
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ScriptCallTest, OutcomesOfScripts) {
  const std::string big(10 * 1024 * 1024, 'q');
  struct Case {
    std::string name;
    std::string code;
    Params params;
    std::string page;
    std::optional<ScriptValues> values;  // success
    std::string error_prefix;            // failure: message start
    std::string error_rest;              // the exact rest, when fixed
  };
  // The script gets one table, so a repeated parameter keeps its later value and the page replaces
  // a parameter called "text". Returned numbers arrive as text, 3 as "3", while nil, tables and
  // booleans become nullopt but keep their position. In the last case the script refuses each new
  // global, the traceback one included, so the error handler itself fails and Lua's own message
  // for that replaces 'x'.
  const std::vector<Case> cases = {
      {"text and parameter", "return function(t) return t.text .. '/' .. t.a end", {{"a", "b"}},
       "PAGE", ScriptValues{"PAGE/b"}, "", ""},
      {"later pair wins, text is the page",
       "return function(t) return t.a, t.text end", {{"a", "1"}, {"a", "2"}, {"text", "no"}}, "P",
       ScriptValues{"2", "P"}, "", ""},
      {"nothing returned", "return function(t) end", {}, "", ScriptValues{}, "", ""},
      {"non-text values are none", "return function(t) return nil, {}, 3, true, 'x' end", {}, "",
       ScriptValues{std::nullopt, std::nullopt, "3", std::nullopt, "x"}, "", ""},
      {"zero bytes both ways",
       "return function(t) return t.text, 'a\\0b', t.k end", {{"k", "v\0w"s}}, "x\0\xe9y"s,
       ScriptValues{"x\0\xe9y"s, "a\0b"s, "v\0w"s}, "", ""},
      {"ten megabytes", "return function(t) return t.text end", {}, big, ScriptValues{big}, "", ""},
      {"syntax error", "return function(t", {}, "", std::nullopt,
       "error 3 loading code (scripts/c.lua):\n", ""},
      {"runtime error", "return function(t) local x; return x.y end", {}, "", std::nullopt,
       "error running code (scripts/c.lua):\n", ""},
      {"table as error", "return function(t) error({}) end", {}, "", std::nullopt,
       "error running code (scripts/c.lua):\n", "(error object is a table value)"},
      {"nil as error", "return function(t) error(nil) end", {}, "", std::nullopt,
       "error running code (scripts/c.lua):\n", "(error object is a nil value)"},
      {"main chunk returns nothing", "local x = 1", {}, "", std::nullopt,
       "error running code (scripts/c.lua):\n", "attempt to call a nil value"},
      // A strict mode on the globals does not stop the bridge's own steps.
      {"strict globals",
       "setmetatable(_G, {__index = function(_, k) error('undefined ' .. k, 2) end,\n"
       "  __newindex = function(t, k, v)\n"
       "    if k == 'brassvane_debug_traceback' then rawset(t, k, v) else error('no ' .. k, 2) end\n"
       "  end})\n"
       "return function(t) return t.text end",
       {}, "page", ScriptValues{"page"}, "", ""},
      {"strict globals, failing call",
       "setmetatable(_G, {__index = function(_, k) error('undefined ' .. k, 2) end,\n"
       "  __newindex = function(t, k, v) error('no ' .. k, 2) end})\n"
       "return function(t) error('x', 0) end",
       {}, "", std::nullopt, "error running code (scripts/c.lua):\n", "error in error handling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same path, so without this a later case would run the instance loaded for
    // an earlier one.
    clearLuaInstanceCache(session());
    writeScript("scripts/c.lua", c.code);
    auto outcome = quietRun("scripts/c.lua", c.params, c.page);
    if (c.values) {
      ASSERT_TRUE(std::holds_alternative<ScriptValues>(outcome))
          << std::get<ScriptError>(outcome).message;
      EXPECT_TRUE(std::get<ScriptValues>(outcome) == *c.values);
      EXPECT_EQ(console_, "");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ScriptError>(outcome));
    const ScriptError& error = std::get<ScriptError>(outcome);
    EXPECT_TRUE(startsWith(error.message, c.error_prefix)) << error.message;
    // An empty rest means the text is not fixed, as with messages whose wording comes from Lua's
    // parser; only the start is compared then.
    if (!c.error_rest.empty()) {
      EXPECT_EQ(error.message.substr(c.error_prefix.size()), c.error_rest);
    }
  }
}

// The copies of a large page that a run makes in its state (the text, what the
// script makes of it) are gone once the run is over, whether the script hands
// the page back, fails, or made and dropped texts of its own.
TEST_F(ScriptCallTest, ALargePageLeavesNoCopyInTheCachedState) {
  const std::string page(8 * 1024 * 1024, 'p');
  const int page_kib = static_cast<int>(page.size() / 1024);
  struct Case {
    std::string name;
    std::string code;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"page handed back", "return function(t) return t.text end", false},
      {"page made longer", "return function(t) return t.text .. '!' end", false},
      {"failure after reading the page", "return function(t) error(#t.text) end", true},
      {"texts made and dropped", "return function(t) local s = t.text .. t.text; return #s end",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLuaInstanceCache(session());
    writeScript("scripts/c.lua", c.code);
    auto outcome = quietRun("scripts/c.lua", {}, page);
    EXPECT_EQ(std::holds_alternative<ScriptError>(outcome), c.fails);
    LuaInstanceMap cache = session().luaInstanceCache.get();
    auto it = cache.find({"scripts/c.lua", "process"});
    ASSERT_NE(it, cache.end());
    EXPECT_LT(scripting::luaGC(it->second->state(), scripting::GCCONTROL::GCCOUNT, 0),
              page_kib / 4);
  }
}

// A hook that a script set stays on its cached state between runs, as in plain
// Lua: it sees the script's own calls and returns and nothing of the program's
// (counting the state's memory, collecting it after a large page), and a hook
// that raises fails the next run as that run's error.
TEST_F(ScriptCallTest, AScriptsHookSeesOnlyTheScriptBetweenRuns) {
  for (size_t page_size : {size_t{0}, size_t{4} << 20}) {
    SCOPED_TRACE(page_size);
    const std::string page(page_size, 'p');
    clearLuaInstanceCache(session());
    writeScript("scripts/c.lua",
                "local seen = {}\n"
                "return function(t)\n"
                "  if t.set then\n"
                "    debug.sethook(function(e)\n"
                "      seen[#seen + 1] = e .. ' ' .. debug.getinfo(2, 'S').what\n"
                "    end, 'cr')\n"
                "    return #t.text\n"
                "  end\n"
                "  debug.sethook()\n"
                "  return table.concat(seen, ', ')\n"
                "end");
    auto set = quietRun("scripts/c.lua", {{"set", "1"}}, page);
    ASSERT_TRUE(std::holds_alternative<ScriptValues>(set));
    auto seen = quietRun("scripts/c.lua", {}, page);
    ASSERT_TRUE(std::holds_alternative<ScriptValues>(seen));
    EXPECT_EQ(std::get<ScriptValues>(seen), ScriptValues{"return C, return Lua, call Lua, call C"});

    clearLuaInstanceCache(session());
    writeScript("scripts/c.lua",
                "return function(t)\n"
                "  if t.set then debug.sethook(function(e) error('hooked ' .. e, 0) end, 'c') end\n"
                "  return #t.text\n"
                "end");
    ASSERT_TRUE(std::holds_alternative<ScriptValues>(quietRun("scripts/c.lua", {{"set", "1"}}, page)));
    auto failed = quietRun("scripts/c.lua", {}, page);
    ASSERT_TRUE(std::holds_alternative<ScriptError>(failed));
    EXPECT_EQ(std::get<ScriptError>(failed).message,
              "error running code (scripts/c.lua):\nhooked call");
  }
}

TEST_F(ScriptCallTest, FailedCallPrintsDetailsAndKeepsTheInstanceUsable) {
  // The counter lives outside the returned function, so it goes on only while the same instance is
  // used: the three calls below must see 1, 2 and 3.
  writeScript("scripts/c.lua",
              "local n = 0\n"
              "return function(t) n = n + 1; if t.fail then error('bad ' .. n) end; return n end");
  auto failed = quietRun("scripts/c.lua", {{"fail", "1"}}, "");
  ASSERT_TRUE(std::holds_alternative<ScriptError>(failed));
  const ScriptError& error = std::get<ScriptError>(failed);
  // The first line of the message names the script file; what follows the line break is Lua's own
  // message, which the console shows without that first line.
  std::string lua_message = error.message.substr(error.message.find('\n') + 1);
  EXPECT_NE(lua_message.find("bad 1"), std::string::npos) << lua_message;
  EXPECT_TRUE(startsWith(error.traceback, "\nstack traceback:")) << error.traceback;
  std::vector<std::string> console = consoleLines(console_);
  ASSERT_GE(console.size(), 5u);
  EXPECT_EQ(console[0], "lua-call error!");
  EXPECT_EQ(console[1], "lua-call error, top = 2");
  EXPECT_EQ(console[2], "lua-call error: " + lua_message);
  EXPECT_EQ(console[3], "call-traceback: ");
  // The traceback begins with a line break, so its heading lands on the next console line and this
  // one ends after the label.
  EXPECT_EQ(console[4], "stack traceback:");

  // Same instance (the count goes on), handler in place, no stack warning.
  auto next = quietRun("scripts/c.lua", {}, "");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(next));
  EXPECT_TRUE(std::get<ScriptValues>(next) == ScriptValues{"2"});
  EXPECT_EQ(console_, "");
  auto again = quietRun("scripts/c.lua", {{"fail", "1"}}, "");
  EXPECT_NE(std::get<ScriptError>(again).message.find("bad 3"), std::string::npos);
}

TEST_F(ScriptCallTest, ExtraValuesOfTheMainChunkAreDroppedOnceWithAWarning) {
  // The last of the three values is the function to call, and 1 and 2 below it are dropped. This
  // happens when the instance is set up, so the second and third calls, which reuse it, print no
  // warning.
  writeScript("scripts/c.lua", "return 1, 2, function(t) return 'r' end");
  for (const std::string expected_console : {"Warning: Lua top is 3\n", "", ""}) {
    auto outcome = quietRun("scripts/c.lua", {}, "");
    EXPECT_EQ(console_, expected_console);
    EXPECT_TRUE(std::get<ScriptValues>(outcome) == ScriptValues{"r"});
  }
}

TEST_F(ScriptCallTest, TheHandlerKeepsTheTracebackFunctionItCaptured) {
  // The main chunk replaces debug.traceback before the failing call. A handler that looked the
  // function up at the time of the error would give 'replaced' as traceback.
  writeScript("scripts/c.lua",
              "debug.traceback = function() return 'replaced' end\n"
              "return function(t) error('x') end");
  auto outcome = quietRun("scripts/c.lua", {}, "");
  EXPECT_TRUE(startsWith(std::get<ScriptError>(outcome).traceback, "\nstack traceback:"));
}

TEST_F(ScriptCallTest, EachCallWritesItsLuaLogLineAndIntervals) {
  writeScript("scripts/c.lua", "return function(t) return 'ok' end");
  const std::string raw = "[(\"pwd\",\"abc\")]";
  // The log line takes the first "path" pair, unlike the table given to the script, where a later
  // pair wins. The length is that of the raw_input_params text, 15 characters here. The second
  // call has neither of these parameters and so logs Nothing and 0.
  quietRun("scripts/c.lua", {{"path", "/fight \"x\".php"}, {"raw_input_params", raw}, {"path", "/no"}},
           "");
  quietRun("scripts/c.lua", {{"requestpath", "/a.php"}}, "");
  std::vector<std::string> lines = drainedLines("lua-log.txt");
  const std::vector<std::string> expected = {
      "ms] run_lua_code:scripts/c.lua [Just \"/fight \\\"x\\\".php\", param length 15, no text]",
      "ms] run_lua_code:scripts/c.lua [Nothing, param length 0, no text]",
  };
  // Stops the test before the loop indexes expected with more lines than it has.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 1), "[");
    // The first nine characters are the bracket and the duration, which differs between runs, so
    // the comparison starts at "ms]".
    EXPECT_EQ(lines[i].substr(9), expected[i]);
  }

  std::vector<std::string> starts;
  for (const std::string& line : drainedLines("timing-log.txt")) {
    // Only lines with this marker are collected, cut down to the text behind it, so times do not
    // matter and the order of the intervals can be compared.
    if (line.find(">] ") != std::string::npos) starts.push_back(line.substr(line.find(">] ") + 3));
  }
  const std::vector<std::string> first_call = {
      "setup lua instance: scripts/c.lua|process", "setup lua: scripts/c.lua",
      "do lua loading code: scripts/c.lua",        "prepare for lua code",
      "run lua code: scripts/c.lua",               "retrieving results",
  };
  // The instance is already loaded, so the three setup and loading intervals of the first call are
  // absent.
  const std::vector<std::string> second_call = {
      "prepare for lua code", "run lua code: scripts/c.lua", "retrieving results"};
  std::vector<std::string> both = first_call;
  both.insert(both.end(), second_call.begin(), second_call.end());
  EXPECT_EQ(starts, both);
}

}  // namespace
}  // namespace brassvane::bridge
