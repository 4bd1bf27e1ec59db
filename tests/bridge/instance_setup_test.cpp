/*
 * Checks how a script file becomes a ready Lua state: setupLuaInstance registers the functions of
 * the run level, loads and runs the file, and keeps its last returned value in a global. Errors
 * raised by Lua come back as a ScriptError in the outcome, while a wrong level or an unreadable
 * file throws. On success the outcome owns the instance, so a state reference taken from it is
 * good only while that outcome lives. LuaInstance::liveCount() serves as the leak check, and the
 * console, lua-log.txt and timing-log.txt are compared for what was reported on the way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <utility>
#include <vector>

#include "bridge/instance_setup.h"
#include "bridge/lua_functions.h"
#include "bridge_fixture.h"
#include "core/errors.h"
#include "scripting/host_function.h"
#include "scripting/lua_chunks.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::BridgeFixture;
using bridge_testing::consoleLines;
using scripting::LuaStateRef;

class InstanceSetupTest : public BridgeFixture {};

// A text shorter than the prefix gives false, and an empty text is no special case, because
// compare clamps the length to what is there.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Lua failures are returned, not thrown. The handler sits at stack index 1 and the error value
// above it, which is the "top = 2" in the console lines.
TEST_F(InstanceSetupTest, FailingScriptsGiveTheFailureAndTheirConsoleLines) {
  struct Case {
    std::string name;
    std::string code;
    std::string message_prefix;
    std::string message_tail;  // the Lua error text, when fixed
    bool has_traceback;
    // Matched by position from the first console line; further lines, such as the rest of a
    // traceback, may follow.
    std::vector<std::string> console_prefixes;
  };
  // Error 3 is Lua's status for a syntax error: the chunk never starts, so there is no traceback.
  // The other cases fail while running. Error values that are not strings are replaced by a text
  // naming their type, so the message is never empty.
  const std::vector<Case> cases = {
      {"syntax error", "return function(", "error 3 loading code (scripts/s.lua):\n", "", false,
       {"luaload error!", "luaload error, top = 2", "luaload error: "}},
      {"runtime error", "local t = nil\nreturn t.x", "error running loading code (scripts/s.lua):\n",
       "", true, {"lua error!", "lua error, top = 2", "lua error: ", "traceback: "}},
      {"table as error", "error({})", "error running loading code (scripts/s.lua):\n",
       "(error object is a table value)", true,
       {"lua error!", "lua error, top = 2", "lua error: (error object is a table value)",
        "traceback: "}},
      {"nil as error", "error(nil)", "error running loading code (scripts/s.lua):\n",
       "(error object is a nil value)", true,
       {"lua error!", "lua error, top = 2", "lua error: (error object is a nil value)",
        "traceback: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript("scripts/s.lua", c.code);
    ::testing::internal::CaptureStdout();
    SetupOutcome outcome = setupLuaInstance("process", "scripts/s.lua", ref);
    std::vector<std::string> console = consoleLines(::testing::internal::GetCapturedStdout());
    // Has to stop the test here, since std::get below throws if the outcome holds an instance
    // instead.
    ASSERT_TRUE(std::holds_alternative<ScriptError>(outcome));
    const ScriptError& error = std::get<ScriptError>(outcome);
    EXPECT_TRUE(startsWith(error.message, c.message_prefix)) << error.message;
    std::string lua_message = error.message.substr(c.message_prefix.size());
    EXPECT_FALSE(lua_message.empty());
    if (!c.message_tail.empty()) {
      EXPECT_EQ(lua_message, c.message_tail);
    }
    if (c.has_traceback) {
      EXPECT_TRUE(startsWith(error.traceback, "\nstack traceback:")) << error.traceback;
    } else {
      EXPECT_EQ(error.traceback, "");
    }
    // Guards the indexing below, including console[2], which exists because the shortest prefix
    // list has three entries.
    ASSERT_GE(console.size(), c.console_prefixes.size());
    for (size_t i = 0; i < c.console_prefixes.size(); ++i) {
      EXPECT_TRUE(startsWith(console[i], c.console_prefixes[i])) << console[i];
    }
    // The third line must repeat the returned message. The prefix is cut just after its colon and
    // space, so "lua error: (error object is a nil value)" becomes "lua error: ", and then the
    // message is appended. Only the message's first line is used because the console text was
    // split into lines.
    EXPECT_EQ(console[2], c.console_prefixes[2].substr(0, c.console_prefixes[2].find(':') + 2) +
                              lua_message.substr(0, lua_message.find('\n')));
    // The outcome is still in scope but holds only the error, so zero means setup itself closed
    // the state on the failing path.
    EXPECT_EQ(LuaInstance::liveCount(), 0);
  }
}

TEST_F(InstanceSetupTest, RaisedFailuresLeaveNoState) {
  writeScript("scripts/s.lua", "return function() end");
  // Levels are matched exactly: a capital letter, an empty text and a trailing space are all
  // refused.
  for (const std::string level : {"Process", "", "whenever "}) {
    SCOPED_TRACE(level);
    ::testing::internal::CaptureStdout();
    try {
      setupLuaInstance(level, "scripts/s.lua", ref);
      // Without this, a setup that did not throw would pass unnoticed. The same holds for the file
      // loop below.
      ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid Lua run level: " + level);
    }
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "log:setup lua: scripts/s.lua exception: InternalError \"Invalid Lua run "
                       "level: " + level + "\"\n");
  }
  // A missing script, and a directory where the script should be.
  std::filesystem::create_directories("scripts/folder.lua");
  // Both cases give the path followed by the system's own error text in brackets, so a directory
  // is told apart from a missing file.
  const std::pair<const char*, const char*> unreadable[] = {
      {"scripts/missing.lua",
       "scripts/missing.lua: cannot open the script file (No such file or directory)"},
      {"scripts/folder.lua", "scripts/folder.lua: cannot open the script file (Is a directory)"},
  };
  for (const auto& [path, message] : unreadable) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStdout();
    try {
      setupLuaInstance("process", path, ref);
      ADD_FAILURE() << "no failure";
    } catch (const ScriptFileError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(LuaInstance::liveCount(), 0);
}

TEST_F(InstanceSetupTest, ScriptFilesAreReadWholeAsBytes) {
  std::string big;
  // Gives exactly 100000 bytes: 390 full rounds of 0 to 255, then 0 to 159. Zero bytes and
  // line-end characters are therefore spread through the whole file.
  for (int i = 0; big.size() < 100000; ++i) big += static_cast<char>(i % 256);
  // The explicit length 4 matters: built from the literal alone, the string would end at the zero
  // byte and hold just "a". The empty string shows that an empty file is read as empty text and is
  // not a failure.
  for (const std::string& bytes : {std::string(), std::string("a\0b\xff", 4), big}) {
    SCOPED_TRACE(bytes.size());
    writeScript("scripts/s.lua", bytes);
    EXPECT_EQ(readScriptFile("scripts/s.lua"), bytes);
  }
}

// Only the last returned value is taken off the stack and stored. For "return 1, 2, 'last'" the
// handler, 1 and 2 remain, hence top 3; for a single function only the handler remains, hence top
// 1.
TEST_F(InstanceSetupTest, SuccessLeavesTheHandlerAndStoresTheLastValue) {
  struct Case {
    std::string code;
    int top;
    scripting::LuaValueType stored;
  };
  const std::vector<Case> cases = {
      {"return function() end", 1, scripting::LuaValueType::TFUNCTION},
      {"return 1, 2, 'last'", 3, scripting::LuaValueType::TSTRING},
      // Nothing returned: nil is stored and the handler stays at index 1.
      {"local x = 1", 1, scripting::LuaValueType::TNIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    writeScript("scripts/s.lua", c.code);
    SetupOutcome outcome = setupLuaInstance("whenever", "scripts/s.lua", ref);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LuaInstance>>(outcome));
    LuaStateRef L = std::get<std::unique_ptr<LuaInstance>>(outcome)->state();
    // Must come before luaGetGlobal below, which pushes a value and would raise the top by one.
    EXPECT_EQ(scripting::luaGetTop(L), c.top);
    EXPECT_EQ(scripting::luaType(L, 1), scripting::LuaValueType::TFUNCTION);
    scripting::luaGetGlobal(L, "brassvane_stored_wrapped_function");
    EXPECT_EQ(scripting::luaType(L, -1), c.stored);
  }
  EXPECT_EQ(LuaInstance::liveCount(), 0);
}

// Both states are set up before either is read, so a shared global table would show "2" in both.
// Separate ones each start from nil and give "1".
TEST_F(InstanceSetupTest, TwoInstancesOfOneScriptAreIndependent) {
  writeScript("scripts/s.lua", "shared = (shared or 0) + 1\nreturn function() end");
  SetupOutcome a = setupLuaInstance("process", "scripts/s.lua", ref);
  SetupOutcome b = setupLuaInstance("process", "scripts/s.lua", ref);
  for (SetupOutcome* outcome : {&a, &b}) {
    LuaStateRef L = std::get<std::unique_ptr<LuaInstance>>(*outcome)->state();
    scripting::luaGetGlobal(L, "shared");
    EXPECT_EQ(scripting::luaToString(L, -1), "1");
  }
  // Both outcomes are still in scope and own their instances, and setting up the same script twice
  // does not reuse the first state.
  EXPECT_EQ(LuaInstance::liveCount(), 2);
}

// Rows of a test table: each registration is recorded, and the function gives
// its own name back.
std::vector<std::string>* registered = nullptr;

// The pointer `registered` must be set to a live vector whenever a setup uses these rows. The
// lambda copies the name because the script calls it after this function has returned.
void pushNamed(LuaStateRef L, const std::string& name, const SharedRef&) {
  registered->push_back(name);
  scripting::pushHostFunction(L, name, [name]() -> std::string { return name; });
}

// The body follows the Lua C convention: it pushes its results and returns how many there are,
// here one.
void pushTimed(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  registered->push_back(name);
  pushTimedGuardedFunction(L, name, ref, [](LuaStateRef state) {
    scripting::luaPushString(state, "done");
    return 1;
  });
}

// The thrown UserError reaches the script as an ordinary Lua error with the text "user error
// (nope)", which pcall can catch.
void pushTimedFailing(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  registered->push_back(name);
  pushTimedGuardedFunction(L, name, ref, [](LuaStateRef) -> int { throw UserError("nope"); });
}

TEST_F(InstanceSetupTest, EachLevelGetsItsRowsInTableOrderBeforeTheScriptLoads) {
  const std::vector<LuaFunctionRow> table = {
      {"first", kAllLevels, pushNamed},
      {"state_reader", kAutomate | kIntercept | kPrinter | kProcess, pushNamed},
      {"state_writer", kAutomate | kIntercept | kProcess, pushNamed},
      {"chat_only", kWhenever, pushNamed},
      {"last", kAllLevels, pushNamed},
  };
  struct Case {
    std::string level;
    std::vector<std::string> names;
  };
  // Printer differs from process by lacking state_writer, and whenever gets neither state row but
  // is the only level with chat_only.
  const std::vector<Case> cases = {
      {"automate", {"first", "state_reader", "state_writer", "last"}},
      {"intercept", {"first", "state_reader", "state_writer", "last"}},
      {"printer", {"first", "state_reader", "last"}},
      {"process", {"first", "state_reader", "state_writer", "last"}},
      {"whenever", {"first", "chat_only", "last"}},
  };
  // The main chunk lists which table functions it can call while it loads.
  writeScript("scripts/s.lua",
              "local seen = {}\n"
              "for _, n in ipairs({'first', 'state_reader', 'state_writer', 'chat_only', 'last'}) do\n"
              "  if pcall(function() return _G[n]() end) then seen[#seen + 1] = n end\n"
              "end\n"
              "return table.concat(seen, ',')");
  // A name that was not registered is nil, and calling it fails inside the script's pcall, so it
  // drops out of the list. The joined text is the chunk's last value and thus ends up in the
  // stored global: for printer, "first,state_reader,last".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::vector<std::string> names;
    registered = &names;
    SetupOutcome outcome = setupLuaInstance(c.level, "scripts/s.lua", ref, table);
    // Cleared because `names` ends with this loop round; the registered functions themselves do
    // not use the pointer.
    registered = nullptr;
    EXPECT_EQ(names, c.names);
    LuaStateRef L = std::get<std::unique_ptr<LuaInstance>>(outcome)->state();
    scripting::luaGetGlobal(L, "brassvane_stored_wrapped_function");
    std::string expected;
    for (const std::string& n : c.names) expected += (expected.empty() ? "" : ",") + n;
    EXPECT_EQ(scripting::luaToString(L, -1), expected);
  }
}

TEST_F(InstanceSetupTest, TimedGuardedFunctionsLogOnlyCompletedCalls) {
  const std::vector<LuaFunctionRow> table = {
      {"timed_ok", kAllLevels, pushTimed},
      {"timed_fail", kAllLevels, pushTimedFailing},
  };
  // The pcall keeps the failing call from ending the main chunk, so setup still succeeds and the
  // error text can be read from the global `result`.
  writeScript("scripts/s.lua",
              "local a = timed_ok()\n"
              "local ok, err = pcall(timed_fail)\n"
              "result = a .. '|' .. tostring(ok) .. '|' .. err\n"
              "return function() end");
  std::vector<std::string> names;
  registered = &names;
  ::testing::internal::CaptureStdout();
  SetupOutcome outcome = setupLuaInstance("printer", "scripts/s.lua", ref, table);
  std::string console = ::testing::internal::GetCapturedStdout();
  registered = nullptr;
  LuaStateRef L = std::get<std::unique_ptr<LuaInstance>>(outcome)->state();
  scripting::luaGetGlobal(L, "result");
  EXPECT_EQ(scripting::luaToString(L, -1), "done|false|user error (nope)");
  EXPECT_EQ(console, "lua.nv error in timed_fail: user error (nope)\n");
  std::vector<std::string> lines = drainedLines("lua-log.txt");
  // Two functions were called but only the completed one is logged; the failed one shows up on the
  // console instead.
  ASSERT_EQ(lines.size(), 1u);
  // The measured time varies, so only its place is fixed: "[" at 0, eight columns of number, then
  // "ms]" from index 9.
  EXPECT_EQ(lines[0].size(), std::string("[     0.0ms] timed_ok").size());
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  EXPECT_EQ(lines[0].substr(9), "ms] timed_ok");
}

// The functions share one copy of the context the state was set up with; that
// context itself may be gone long before the state (the request that made a
// cached instance has ended), and what a function hands out, such as an async
// page load's callback, keeps the copy too.
TEST_F(InstanceSetupTest, FunctionsKeepTheirContextWhenTheOneTheyWereMadeFromIsGone) {
  writeScript("scripts/s.lua", "return function() end");
  std::vector<std::string> loads;
  auto made = std::make_unique<RefType>(ref);
  ProcessingRefStuff processing;
  // Captures `loads` by reference, so that vector is declared before the outcome and outlives the
  // state. The entry records whether the context handed in can read state, which shows whose
  // context the load ran with.
  processing.processPage = [&loads](const RefType& context, const Uri& uri, const OptParams&) {
    loads.push_back(uri.toString() + (canReadState(context) ? " readable" : " unreadable"));
    ProcessedPage page{false, "PAGE", uriFromString("http://game.test" + uri.path)};
    return ProcessedPageWait([page] { return page; });
  };
  made->processingStuff = processing;
  made->stateLoaded = false;  // only the context the state was made with says so
  SetupOutcome outcome = setupLuaInstance("intercept", "scripts/s.lua", *made);
  // Destroys the original context before any registered function is called, so everything below
  // has to work from the copy.
  made.reset();
  LuaStateRef L = std::get<std::unique_ptr<LuaInstance>>(outcome)->state();
  auto run = [&](const std::string& code) {
    int status = scripting::luaLoadString(L, code);
    if (status == 0) status = scripting::luaPCall(L, 0, 1, 0);
    std::string out = (status == 0 ? "" : "error: ") + scripting::luaToString(L, -1);
    // Drops the results but keeps the handler at index 1. The text was already copied out, and a
    // value needed by a later run has to be a Lua global, as `callback` is.
    scripting::luaSetTop(L, 1);
    return out;
  };
  EXPECT_EQ(run("callback = async_submit_page('GET', '/a.php') return can_read_state()"), "no");
  // A full collection frees whatever is no longer reachable, so the callback has to keep alive by
  // itself what it needs.
  scripting::luaGC(L, scripting::GCCONTROL::GCCOLLECT, 0);
  EXPECT_EQ(run("brassvane_debug_print('later') return select(2, callback())"),
            "http://game.test/a.php");
  // One entry for the two runs: the load starts at submission, and calling the callback only
  // fetches its page.
  EXPECT_EQ(loads, std::vector<std::string>{"/a.php unreadable"});
  std::vector<std::string> names;
  for (const std::string& line : drainedLines("lua-log.txt")) {
    names.push_back(line.substr(line.find("] ") + 2));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "brassvane_debug_print: later"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(),
                      "< async_submit_page_func result http://game.test/a.php"),
            names.end());
}

// Two intervals write a pair of lines each, setup first and then the loading of the code. The
// second line of a pair goes on with a bracket whose content is not fixed, so only its beginning
// is compared.
TEST_F(InstanceSetupTest, SetupWritesItsTimedIntervals) {
  writeScript("scripts/s.lua", "return function() end");
  setupLuaInstance("process", "scripts/s.lua", ref);
  std::vector<std::string> lines = drainedLines("timing-log.txt");
  std::vector<std::string> labels;
  for (const std::string& line : lines) labels.push_back(line.substr(line.find("] ") + 2));
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[0], "setup lua: scripts/s.lua");
  EXPECT_TRUE(startsWith(labels[1], "setup lua: scripts/s.lua ("));
  EXPECT_EQ(labels[2], "do lua loading code: scripts/s.lua");
  EXPECT_TRUE(startsWith(labels[3], "do lua loading code: scripts/s.lua ("));
}

}  // namespace
}  // namespace brassvane::bridge
