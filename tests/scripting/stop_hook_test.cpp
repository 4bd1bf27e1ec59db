// Lua code that never ends is ended by the stop, however it tries to go on, and
// the failure keeps its message through the error handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "lua_fixture.h"
#include "scripting/stop_hook.h"
#include "support/eventually.h"

namespace brassvane::scripting {
namespace {

using lua_testing::LuaFixture;
using testing::eventually;

std::atomic<bool> script_started{false};

// A plain native function: it raises nothing.
int markStarted(lua_State*) {
  script_started.store(true);
  return 0;
}

// The stop is process-wide: each test leaves Lua code allowed.
class StopHookTest : public LuaFixture {
 protected:
  StopHookTest() {
    script_started.store(false);
    luaRegister(L, "started", markStarted);
    // Like the program's own handler: a Lua function that keeps a traceback.
    EXPECT_EQ(luaLoadString(L, "return function(e) handled = debug.traceback('', 2) return e end"),
              0);
    EXPECT_EQ(luaPCall(L, 0, 1, 0), 0);
  }
  ~StopHookTest() override { allow_lua_code(); }

  // Runs the chunk with the handler in another thread, stops Lua code once it
  // has started, and gives the error text ("" when the chunk was not ended).
  std::string runThenStop(const std::string& code) {
    std::string error;
    std::thread runner([&] {
      if (luaLoadString(L, code) != 0 || luaPCall(L, 0, 0, 1) != 0) {
        error = luaToString(L, -1);
        luaSetTop(L, 1);
      }
    });
    EXPECT_TRUE(eventually([] { return script_started.load(); }));
    stop_lua_code();
    auto joined = std::async(std::launch::async, [&] { runner.join(); });
    if (joined.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The script goes on: nothing more can be tested in this process.
      ADD_FAILURE() << "the script was not ended";
      std::abort();
    }
    return error;
  }
};

TEST_F(StopHookTest, LoopsEndWhateverTheyCatch) {
  struct Row {
    const char* name;
    const char* code;
  } rows[] = {
      {"plain loop", "started() while true do end"},
      {"loop in a function", "local function spin() while true do end end started() spin()"},
      {"pcall in a loop",
       "started() while true do pcall(function() while true do end end) end"},
      {"xpcall in a loop",
       "started() while true do xpcall(function() while true do end end, "
       "function(e) return e end) end"},
      {"own errors caught in a loop", "started() while true do pcall(error, 'x') end"},
      {"loop in a coroutine",
       "local co = coroutine.create(function() while true do end end) started() "
       "while true do coroutine.resume(co) end"},
      {"coroutines made anew",
       "started() while true do "
       "coroutine.resume(coroutine.create(function() while true do end end)) end"},
      // A script's own hook takes the state's one hook slot: the stop goes on
      // through it, and through a hook cleared again.
      {"hook cleared", "debug.sethook() started() while true do end"},
      {"line hook of its own",
       "debug.sethook(function() end, 'l') started() while true do end"},
      {"count hook of its own",
       "debug.sethook(function() end, '', 5000) started() while true do end"},
      {"count hook of its own, rarer than the stop's checks",
       "debug.sethook(function() end, '', 2147483647) started() while true do end"},
      {"hook of its own in a coroutine",
       "local co = coroutine.create(function() debug.sethook(function() end, 'c') "
       "started() while true do end end) coroutine.resume(co) while true do end"},
      {"error caught at a deeper level",
       "local function deep(n) if n == 0 then while true do pcall(error, 'x') end end "
       "return deep(n - 1) end started() while true do pcall(deep, 50) end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_started.store(false);
    luaPushNil(L);
    luaSetGlobal(L, "handled");
    std::string error = runThenStop(row.code);
    allow_lua_code();
    EXPECT_NE(error.find(BRASSVANE_STOP_MESSAGE), std::string::npos) << error;
    // The handler ran to its end: the message is not an error in error handling.
    EXPECT_EQ(error.find("error in error handling"), std::string::npos) << error;
    EXPECT_EQ(run("return type(handled)"), "string");
    // The state is usable once Lua code is allowed again.
    EXPECT_EQ(run("local n = 0 for i = 1, 100000 do n = n + 1 end return n"), "100000");
  }
}

// The stop hook shares the state's hook slot with a script's own hook: the
// script's hook gets the events it asked for, and those only.
TEST_F(StopHookTest, AScriptsOwnHookGetsItsEvents) {
  struct Row {
    const char* name;
    const char* code;  // Returns what its hook saw.
    const char* expected;
  } rows[] = {
      {"line hook",
       "local seen = {} debug.sethook(function(e) seen[e] = (seen[e] or 0) + 1 end, 'l') "
       "for i = 1, 3000 do\n local x = i\n end debug.sethook() "
       "return tostring(seen.count) .. ' ' .. tostring(seen.line > 3000)",
       "nil true"},
      {"count hook",
       "local n = 0 debug.sethook(function(e) if e == 'count' then n = n + 1 end end, '', 100) "
       "for i = 1, 10000 do end debug.sethook() return tostring(n >= 50 and n < 1000)",
       "true"},
      {"count hook rarer than the stop's checks",
       "local n = 0 debug.sethook(function(e) if e == 'count' then n = n + 1 end end, '', 2500) "
       "for i = 1, 1000000 do end debug.sethook() return tostring(n >= 399 and n <= 401)",
       "true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.code), row.expected);
  }
}

TEST_F(StopHookTest, EveryStateMadeAfterTheStopFailsAtOnce) {
  stop_lua_code();
  LuaStateOwner fresh;
  luaOpenLibs(fresh.get());
  // Long enough for many checks, short enough to end should there be none.
  ASSERT_EQ(luaLoadString(fresh.get(), "for i = 1, 10000000 do end"), 0);
  EXPECT_NE(luaPCall(fresh.get(), 0, 0, 0), 0);
  EXPECT_NE(luaToString(fresh.get(), -1).find(BRASSVANE_STOP_MESSAGE), std::string::npos);
}

}  // namespace
}  // namespace brassvane::scripting
