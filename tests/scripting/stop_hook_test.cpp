// Lua code that never ends is ended by the stop, however it tries to go on, and
// the failure keeps its message through the error handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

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
      {"hook set on a coroutine from outside it",
       "local co = coroutine.create(function() started() while true do end end) "
       "debug.sethook(co, function() end, 'l') error(select(2, coroutine.resume(co)), 0)"},
      {"coroutine made under a rare count hook",
       "debug.sethook(function() end, '', 2147483647) "
       "local co = coroutine.wrap(function() started() while true do end end) co()"},
      {"hook with no events", "debug.sethook(function() end, '', 0) started() while true do end"},
      // The debug functions hand out nothing with which a script could clear the
      // state's hook slot itself.
      {"whatever the debug functions' upvalues hold",
       "for _, fn in ipairs{debug.sethook, debug.gethook, coroutine.create, coroutine.wrap} do "
       "local _, raw = debug.getupvalue(fn, 1) if type(raw) == 'function' then pcall(raw) end "
       "end started() while true do end"},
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

// After a stop, the stop checks every instruction; once Lua code is allowed
// again, a script's count hook comes at its own count again.
TEST_F(StopHookTest, ACountHookCountsAsBeforeOnceLuaCodeIsAllowedAgain) {
  const std::string error = runThenStop(
      "n = 0 debug.sethook(function(e) if e == 'count' then n = n + 1 end end, '', 2500) "
      "started() while true do end");
  allow_lua_code();
  EXPECT_NE(error.find(BRASSVANE_STOP_MESSAGE), std::string::npos) << error;
  EXPECT_EQ(run("n = 0 for i = 1, 1000000 do end local seen = n debug.sethook() "
                "return tostring(seen >= 399 and seen <= 401)"),
            "true");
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

// What a script sees of hooks: the program's states against a bare library
// state. The stop hook keeps the state's one hook slot, so debug.gethook must give
// what the script set, and neither the hook's events nor the debug library's
// functions may show anything of it.
const char kHookView[] = R"(
local f, g = function() end, function() end
local names = {}
names[f], names[g] = 'f', 'g'
local function show(...)
  local out = {select('#', ...)}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    if type(v) == 'string' then v = string.format('%q', v)
    elseif type(v) == 'function' then v = names[v] or 'another function'
    elseif type(v) ~= 'number' then v = type(v) end
    out[#out + 1] = tostring(v)
  end
  return table.concat(out, ' ')
end
local lines = {}
local function say(...) lines[#lines + 1] = show(...) end
)";

using HookViewTest = lua_testing::LibraryFixture;

TEST_F(HookViewTest, ScriptsSeeTheHooksOfPlainLua) {
  struct Row {
    const char* name;
    const char* code;  // Fills `lines` with say(...).
  } rows[] = {
      {"no hook set", "say(debug.gethook())"},
      {"every mask with every count",
       "for _, m in ipairs{'', 'c', 'r', 'l', 'cr', 'cl', 'rl', 'crl', 'lrc', 'x', 'cx', 'C', "
       "'cc', 1, {}} do\n"
       "  for _, n in ipairs{'none', 0, 1, 5, 999, 1000, 1001, 2147483647, -1, -3, 2.7, '3', "
       "'x'} do\n"
       "    local ok, e\n"
       "    if n == 'none' then ok, e = pcall(debug.sethook, f, m)\n"
       "    else ok, e = pcall(debug.sethook, f, m, n) end\n"
       "    say(m, n, ok, e, debug.gethook())\n"
       "  end\n"
       "end\n"
       "debug.sethook()"},
      {"cleared",
       "debug.sethook(f, 'crl', 3) debug.sethook() say(debug.gethook())\n"
       "debug.sethook(f, 'c', 3) debug.sethook(nil) say(debug.gethook())\n"
       "debug.sethook(f, 'c') debug.sethook(nil, 'c', 5) say(debug.gethook())\n"
       "debug.sethook(g, 'r') debug.sethook(f, '', 0) say(debug.gethook()) debug.sethook()"},
      {"argument errors",
       "for _, call in ipairs{\n"
       "  function() debug.sethook(f) end,\n"
       "  function() debug.sethook(1, 'c') end,\n"
       "  function() debug.sethook(f, {}) end,\n"
       "  function() debug.sethook(f, 'c', 'x') end,\n"
       "  function() debug.sethook(coroutine.create(f), f) end,\n"
       "  function() debug.gethook(1, 2) end,\n"
       "  function() coroutine.create(1) end,\n"
       "  function() coroutine.create(print) end,\n"
       "  function() coroutine.wrap() end,\n"
       "} do say(pcall(call)) say(debug.gethook()) end"},
      {"a coroutine's own hook",
       "local co = coroutine.create(function()\n"
       "  say('inside', debug.gethook()) coroutine.yield() say('inside', debug.gethook())\n"
       "end)\n"
       "say(debug.gethook(co)) debug.sethook(co, g, 'r', 7)\n"
       "say(debug.gethook(co)) say(debug.gethook()) coroutine.resume(co)\n"
       "debug.sethook(f, 'l', 2) coroutine.resume(co) say(debug.gethook(co))\n"
       "debug.sethook(co) say(debug.gethook(co)) say(debug.gethook()) debug.sethook()"},
      {"a hook set from inside a coroutine",
       "local main = coroutine.running()\n"
       "local co = coroutine.create(function()\n"
       "  debug.sethook(f, 'c', 9) say('inside', debug.gethook())\n"
       "end)\n"
       "coroutine.resume(co) say(debug.gethook()) say(debug.gethook(co))\n"
       "debug.sethook(co) say(debug.gethook(co))"},
      {"coroutines made under a hook",
       "debug.sethook(f, 'l', 2)\n"
       "local co = coroutine.create(function() say('inside', debug.gethook()) end)\n"
       "say(debug.gethook(co)) coroutine.resume(co)\n"
       "local w = coroutine.wrap(function() say('wrapped', debug.gethook()) end) w()\n"
       "debug.sethook(g, '', 4)\n"
       "local co2 = coroutine.create(function()\n"
       "  local inner = coroutine.create(function() end) say('inner', debug.gethook(inner))\n"
       "end)\n"
       "debug.sethook() say(debug.gethook(co2)) coroutine.resume(co2)\n"
       "local co3 = coroutine.create(f) say(debug.gethook(co3))"},
      {"the events a hook gets",
       "local seen = {}\n"
       "debug.sethook(function(e, line)\n"
       "  local info = debug.getinfo(2, 'nS')\n"
       "  seen[#seen + 1] = e .. ':' .. tostring(line) .. ':' .. tostring(info.name) .. ':' ..\n"
       "    info.what\n"
       "end, 'crl')\n"
       "local x = tostring(1)\n"
       "pcall(error, 'x')\n"
       "local co = coroutine.wrap(function() coroutine.yield(1) end) co()\n"
       "debug.gethook()\n"
       "debug.sethook(f, 'cr') debug.sethook(nil, 'r')\n"
       "debug.sethook(function(e) seen[#seen + 1] = e end, 'cr')\n"
       "local y = tostring(2)\n"
       "debug.sethook()\n"
       "say(table.concat(seen, ' '))"},
      // Instructions run inside the hook function count too, though they raise no
      // event: with call events, or a hook function that runs long, a count event
      // can fall inside it and is lost, as in plain Lua, whatever the count.
      {"count events",
       "local n = 0\n"
       "local function count(e) if e == 'count' then n = n + 1 end end\n"
       "local function busy(e) if e == 'count' then n = n + 1 end for i = 1, 700 do end end\n"
       "for _, every in ipairs{1, 7, 999, 1000, 1001, 2500, 100000} do\n"
       "  n = 0 debug.sethook(count, '', every) for i = 1, 30000 do end debug.sethook()\n"
       "  say(every, n)\n"
       "  n = 0 debug.sethook(count, 'c', every) for i = 1, 3000 do local s = tostring(i) end\n"
       "  debug.sethook() say(every, n)\n"
       "  n = 0 debug.sethook(count, 'r', every)\n"
       "  for i = 1, 30000 do local s = tostring(i) end debug.sethook() say(every, n)\n"
       "  n = 0 debug.sethook(busy, '', every) for i = 1, 300000 do end debug.sethook()\n"
       "  say(every, n)\n"
       "end"},
      {"nothing behind the debug functions",
       "for _, fn in ipairs{debug.sethook, debug.gethook, coroutine.create, coroutine.wrap} do\n"
       "  local info = debug.getinfo(fn)\n"
       "  say(info.nups, info.what, info.source, debug.getupvalue(fn, 1))\n"
       "end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string code =
        std::string(kHookView) + row.code + "\nreturn table.concat(lines, '\\n')";
    const std::string expected = runInLibrary(code);
    ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << expected;
    EXPECT_EQ(run(code), expected);
  }
}

// A script reaches the records of what it set through debug.getregistry: whatever
// count it writes into its thread's record, the stop still checks that thread.
TEST_F(StopHookTest, TheStopComesWhateverCountAScriptWritesIntoItsHookRecord) {
  for (const char* count : {"0", "-5", "2^32", "1e300", "'x'"}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(exec(std::string("debug.sethook(function() end, '', 1) "
                               "for _, v in pairs(debug.getregistry()) do "
                               "if type(v) == 'table' then for th, record in pairs(v) do "
                               "if type(th) == 'thread' and type(record) == 'table' then "
                               "record[2] = ") +
                   count + " end end end end"),
              "");
    stop_lua_code();
    // Long enough for many checks, short enough to end should there be none.
    const std::string out = run("for i = 1, 10000000 do end return 'not stopped'");
    allow_lua_code();
    EXPECT_NE(out.find(BRASSVANE_STOP_MESSAGE), std::string::npos) << out;
    EXPECT_EQ(exec("debug.sethook()"), "");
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
