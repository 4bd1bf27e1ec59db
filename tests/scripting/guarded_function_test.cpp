/*
 * Checks host functions registered through the guard: an exception thrown in C++ becomes a Lua
 * error that pcall can catch, and a line naming the function is printed to standard output. The
 * tests register functions in the fixture's state, call them from small scripts through run, and
 * compare both the script's result and the captured output. A wrapper passed at registration runs
 * around the body, and pushGuardedFunction leaves a guarded callback on the stack for a script to
 * keep.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "lua_fixture.h"
#include "scripting/guarded_function.h"

namespace brassvane::scripting {
namespace {

using lua_testing::LuaFixture;
using GuardedFunctionTest = LuaFixture;

TEST_F(GuardedFunctionTest, FailuresBecomeConsoleLinesAndLuaErrors) {
  struct Row {
    const char* name;
    RawHostFunction fn;
    std::string outcome;  // what pcall gives the script
    // Exact standard output of the call, with its newline; empty when the function succeeds.
    std::string console;
  } rows[] = {
      {"make_href",
       [](LuaStateRef) -> int { throw UserError("Not enough parameters to make_href"); },
       "false|user error (Not enough parameters to make_href)",
       "lua.nv error in make_href: user error (Not enough parameters to make_href)\n"},
      {"get_status_info", [](LuaStateRef) -> int { throw InternalError("no \"status\""); },
       "false|InternalError \"no \\\"status\\\"\"",
       "lua.nv error in get_status_info: InternalError \"no \\\"status\\\"\"\n"},
      {"odd", [](LuaStateRef) -> int { throw 7; }, "false|unknown failure",
       "lua.nv error in odd: unknown failure\n"},
      {"pair",
       [](LuaStateRef s) {
         luaPushString(s, luaToString(s, 1) + "!");
         luaPushInteger(s, 2);
         return 2;
       },
       "true|x!", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    registerGuardedFunction(L, row.name, row.fn);
    ::testing::internal::CaptureStdout();
    // The chunk keeps one value after the status. The pair function returns 'x!' and 2, so the 2
    // is dropped and the outcome is true|x!.
    std::string outcome = run(std::string("local ok, v = pcall(") + row.name +
                              ", 'x') return tostring(ok) .. '|' .. tostring(v)");
    // The capture must end inside the loop, since gtest allows one standard output capture at a
    // time and the next row starts its own.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.console);
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(luaGetTop(L), 0);
  }
}

TEST_F(GuardedFunctionTest, TimerRunsTheBodyAndSeesFailures) {
  std::vector<std::string> lines;
  auto timer = [&lines](const std::string& label) {
    // The wrapper has to hand back the body's count, which tells Lua how many pushed values are
    // results.
    return [&lines, label](const auto& body) {
      int results = body();
      lines.push_back(label);  // written only when the body returns
      return results;
    };
  };
  registerGuardedFunction(
      L, "good",
      [](LuaStateRef s) {
        luaPushString(s, "fine");
        return 1;
      },
      timer("good"));
  registerGuardedFunction(
      L, "bad", [](LuaStateRef) -> int { throw UserError("nope"); }, timer("bad"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run("return good()"), "fine");
  EXPECT_EQ(run("return select(2, pcall(bad))"), "user error (nope)");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "lua.nv error in bad: user error (nope)\n");
  // The bad function went through its timer too, but its exception skipped the push_back, so its
  // label is absent.
  EXPECT_EQ(lines, std::vector<std::string>{"good"});
}

TEST_F(GuardedFunctionTest, HostFunctionsCanReturnGuardedCallbacks) {
  registerGuardedFunction(L, "make_callback", [](LuaStateRef s) {
    std::string prefix = luaToString(s, 1);
    // The callback runs after make_callback has returned, so it holds its own copy of the prefix.
    pushGuardedFunction(
        s,
        [prefix](LuaStateRef c) -> int {
          if (luaGetTop(c) == 0) throw UserError("no argument");
          luaPushString(c, prefix + luaToString(c, 1));
          return 1;
        },
        "callback");
    return 1;
  });
  EXPECT_EQ(run("local cb = make_callback('p:') return cb('a') .. cb('b')"), "p:ap:b");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run("return select(2, pcall(make_callback('p:')))"), "user error (no argument)");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "lua.nv error in callback: user error (no argument)\n");
  // The name given to pushGuardedFunction serves the console line and defines no global; rawget
  // keeps a metatable on _G from affecting the check.
  EXPECT_EQ(run("return type(rawget(_G, 'callback'))"), "nil");
}

}  // namespace
}  // namespace brassvane::scripting
