#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/errors.h"
#include "lua_fixture.h"
#include "scripting/guarded_function.h"
#include "scripting/host_function.h"

namespace brassvane::scripting {
namespace {

using lua_testing::LuaFixture;

// Registers the typed functions before each test body runs. The state belongs to the base class,
// so it exists before these registrations and is destroyed after last_echo; echo writes through
// the captured this and must not be called once teardown has begun.
class HostFunctionTest : public LuaFixture {
 protected:
  HostFunctionTest() {
    setGlobalFunction(L, "echo", [this](std::string s) {
      last_echo = s;
      return s;
    });
    setGlobalFunction(L, "cat", [](std::string a, std::string b) { return a + b; });
    setGlobalFunction(L, "add", [](std::int32_t a, std::int32_t b) { return a + b; });
    // A function returning void still gives the script one result, nil, which is why select('#',
    // nothing()) is 1 and not 0.
    setGlobalFunction(L, "nothing", [] {});
    setGlobalFunction(L, "fail", [](std::string s) -> std::string { throw UserError(s); });
    setGlobalFunction(L, "internal", []() -> std::string { throw InternalError("x\"y"); });
    setGlobalFunction(L, "flag", [](bool b) { return std::string(b ? "yes" : "no"); });
  }

  // The outcome of the code run inside pcall: "ok|value" or "false|error".
  std::string pcallOf(const std::string& code) {
    // The code is placed in a function of its own, so its return statement ends that function and
    // not the whole chunk. A second result is lost here, because v takes just the first.
    return run("local ok, v = pcall(function() " + code + " end) return tostring(ok) .. '|' .. tostring(v)");
  }

  // The bytes as C++ received them, kept so that a test can inspect the argument apart from the
  // value that went back to Lua.
  std::string last_echo;
};

TEST_F(HostFunctionTest, TypedFunctionsReadArgumentsAndRaiseFailures) {
  // Numbers are rounded half to even before the range check. In add(2, 3.5) the 3.5 becomes 4,
  // giving 6. -2147483648.5 rounds to -2147483648, which fits, so adding 1 gives -2147483647;
  // -2147483648.6 rounds to -2147483649 and is refused, with the message showing the unrounded
  // value. Numeric text is converted first, surplus arguments are ignored, and a missing one is
  // reported as no value.
  struct Row {
    const char* code;
    std::string expected;
  } rows[] = {
      {"return echo('abc')", "true|abc"},
      {"return echo(10)", "true|10"},
      {"return cat('a', 'b', 'extra')", "true|ab"},
      {"return add(2, 3.5)", "true|6"},
      {"return add('7', 1)", "true|8"},
      {"return flag(false)", "true|no"},
      {"return select('#', nothing())", "true|1"},
      {"return nothing()", "true|nil"},
      {"return cat('a')", "false|bad argument #2 to '?' (string expected, got no value)"},
      {"return cat({}, 'b')", "false|bad argument #1 to '?' (string expected, got table)"},
      {"return add(1, 'x')", "false|bad argument #2 to '?' (number expected, got string)"},
      {"return add(2^31, 1)",
       "false|bad argument #1 to '?' (whole number from -2147483648 to 2147483647 expected, "
       "got 2147483648)"},
      {"return add(1, -2147483648.6)",
       "false|bad argument #2 to '?' (whole number from -2147483648 to 2147483647 expected, "
       "got -2147483648.6)"},
      {"return add(1, -2147483648.5)", "true|-2147483647"},
      {"return add(0/0, 1)", "false|bad argument #1 to '?' (number expected, got NaN)"},
      {"return add(1, 1/0)", "false|bad argument #2 to '?' (finite number expected, got inf)"},
      {"return add(-1/0, 1)", "false|bad argument #1 to '?' (finite number expected, got -inf)"},
      {"return add('1e10', 1)",
       "false|bad argument #1 to '?' (whole number from -2147483648 to 2147483647 expected, "
       "got 10000000000)"},
      {"return flag(nil)", "false|bad argument #1 to '?' (boolean expected, got nil)"},
      {"return fail('x')", "false|user error (x)"},
      {"return internal()", "false|InternalError \"x\\\"y\""},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(pcallOf(row.code), row.expected);
    EXPECT_EQ(luaGetTop(L), 0);
  }
  // Typed functions print nothing, whatever happens.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(HostFunctionTest, BytesCrossTypedFunctionsUnchanged) {
  EXPECT_EQ(run("local s = '' for i = 0, 255 do s = s .. string.char(i) end "
                "local r = echo(s) return tostring(r == s and #r == 256)"),
            "true");
  // This has to stop the test on failure, because the loop below indexes 256 bytes.
  ASSERT_EQ(last_echo.size(), 256u);
  // Where char is signed, byte 200 would read as -56, so the cast is needed before comparing with
  // i.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(last_echo[i]), i);
}

TEST_F(HostFunctionTest, RawFunctionResultsAndFailures) {
  // A raw function's return value is a count: 2 hands over the top two values, a negative number
  // raises the value on top as the error, and 5 with nothing pushed becomes an error of its own.
  // Exceptions become Lua errors with their what() text, or a fixed text when the thrown value is
  // not an exception object.
  struct Row {
    const char* name;
    RawHostFunction fn;
    std::string expected;
  } rows[] = {
      {"two",
       [](LuaStateRef s) {
         int arguments = luaGetTop(s);  // the arguments are at 1..n
         luaPushString(s, "a");
         luaPushInteger(s, arguments);
         return 2;
       },
       "true|a"},
      {"negative",
       [](LuaStateRef s) {
         luaPushString(s, "raised as is");
         return -1;
       },
       "false|raised as is"},
      {"too_many", [](LuaStateRef) { return 5; },
       "false|host function returned more results than it pushed"},
      {"throws", [](LuaStateRef) -> int { throw std::runtime_error("plain"); }, "false|plain"},
      {"throws_other", [](LuaStateRef) -> int { throw 42; }, "false|unknown failure"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    pushRawFunction(L, row.fn);
    luaSetGlobal(L, row.name);
    EXPECT_EQ(pcallOf(std::string("return ") + row.name + "('x', 'y')"), row.expected);
    EXPECT_EQ(luaGetTop(L), 0);
  }
  // pcallOf drops the second result, so it is read here. The count is 2 for 'x' and 'y': the
  // called object, which Lua passes first to a __call metamethod, is not among the arguments.
  EXPECT_EQ(run("local a, n = two('x', 'y') return n"), "2");
}

TEST_F(HostFunctionTest, EveryHostFunctionIsReleasedByTheStateItsIn) {
  // Every stored function holds a copy of this pointer, so its use count tells how many functions
  // are still alive.
  auto token = std::make_shared<int>(0);
  {
    // A state of its own, closed at the end of this block, so that the last check sees the effect
    // of closing.
    LuaStateOwner other;
    LuaStateRef s = other.get();
    luaOpenLibs(s);
    for (const char* name : {"kept", "collected", "released_twice", "metatable_removed"}) {
      pushRawFunction(s, [token](LuaStateRef) { return 0; });
      luaSetGlobal(s, name);
    }
    // The local token plus the copies in the four functions.
    EXPECT_EQ(token.use_count(), 5);
    // The two functions must share one metatable with exactly two entries. The script then drops
    // one function and collects it, finalizes another twice by hand, and strips the metatable from
    // the last, so that the collector has no __gc to call for it.
    ASSERT_EQ(luaLoadString(s, R"(
      assert(getmetatable(kept) == getmetatable(collected))
      local n = 0 for _ in pairs(getmetatable(kept)) do n = n + 1 end
      assert(n == 2)
      collected = nil
      collectgarbage('collect')
      local gc = getmetatable(kept).__gc
      gc(released_twice) gc(released_twice)
      debug.setmetatable(metatable_removed, nil)
    )"),
              0);
    ASSERT_EQ(luaPCall(s, 0, 0, 0), 0) << luaToString(s, -1);
    // From 5, the collected function and released_twice give up one each; the second gc call on
    // the latter takes nothing more. What remains is token, kept and metatable_removed.
    EXPECT_EQ(token.use_count(), 3);
  }
  // At close, the collector releases the rest; the one without a metatable goes with
  // the state.
  EXPECT_EQ(token.use_count(), 1);
}

// Abuse of the shared metatable from scripts: each is a Lua error, never a crash. The
// registry that debug.getregistry shows holds it too: whatever a script leaves there, a
// host function made later, inside host code, works.
TEST(HostFunctionAbuseTest, MetatableAbuseIsALuaError) {
  struct Row {
    const char* code;
    std::string expected;
  } rows[] = {
      {"local mt = getmetatable(f) mt.__gc(f) return f()",
       "false|attempt to call a released host function"},
      {"local mt = getmetatable(f) mt.__gc(f) mt.__gc(f) return mt.__call(f)",
       "false|attempt to call a released host function"},
      {"return getmetatable(f).__call(io.stdout)",
       "false|bad argument #1 to '__call' (HostImportedFunction expected, got userdata)"},
      {"return getmetatable(f).__call(42)",
       "false|bad argument #1 to '__call' (HostImportedFunction expected, got number)"},
      {"return getmetatable(f).__call()",
       "false|bad argument #1 to '__call' (HostImportedFunction expected, got no value)"},
      {"getmetatable(f).__gc(io.stdout) getmetatable(f).__gc() return f()", "true|called"},
      {"debug.setmetatable(io.stdout, getmetatable(f)) return io.stdout()",
       "false|attempt to call a released host function"},
      {"local p = newproxy(true) debug.setmetatable(p, getmetatable(f)) return p()",
       "false|bad argument #1 to '__call' (HostImportedFunction expected, got userdata)"},
      {"debug.getregistry().HostImportedFunction = 42 return make()()", "true|made"},
      {"local r = debug.getregistry() r.HostImportedFunction = nil "
       "debug.setmetatable(r, {__index = error, __newindex = error}) return make()()",
       "true|made"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    LuaStateOwner owner;
    LuaStateRef L = owner.get();
    luaOpenLibs(L);
    setGlobalFunction(L, "f", [] { return std::string("called"); });
    // Makes a host function while a script runs, as the program's callbacks are made.
    pushRawFunction(L, [](LuaStateRef s) {
      pushHostFunction(s, "made", [] { return std::string("made"); });
      return 1;
    });
    luaSetGlobal(L, "make");
    ASSERT_EQ(luaLoadString(L, std::string("local ok, v = pcall(function() ") + row.code +
                                   " end) return tostring(ok) .. '|' .. tostring(v)"),
              0);
    ASSERT_EQ(luaPCall(L, 0, 1, 0), 0) << luaToString(L, -1);
    EXPECT_EQ(luaToString(L, -1), row.expected);
  }
}

// A host function that holds a C++ object while a Lua error happens inside a binding
// operation: the error comes back as an exception, the object is destroyed, and the
// script sees the error through the guard.
TEST_F(HostFunctionTest, LuaErrorsInsideHostOperationsUnwindHostFrames) {
  struct Row {
    const char* name;
    const char* setup;  // defines t
    // Runs with t, the script's sole argument, at stack index 1, and pushes its operands above it.
    std::function<void(LuaStateRef)> operation;
    // The scripts raise with level 0, which adds no position, so the text can be compared whole.
    std::string error;
  } rows[] = {
      {"get_field", "t = setmetatable({}, {__index = function() error('no read', 0) end})",
       [](LuaStateRef s) { luaGetField(s, 1, "k"); }, "no read"},
      {"set_field", "t = setmetatable({}, {__newindex = function() error('no write', 0) end})",
       [](LuaStateRef s) {
         luaPushString(s, "v");
         luaSetField(s, 1, "k");
       },
       "no write"},
      {"get_table", "t = setmetatable({}, {__index = function(_, k) error(k, 0) end})",
       [](LuaStateRef s) {
         luaPushString(s, "key text");
         luaGetTable(s, 1);
       },
       "key text"},
      {"set_nan_key", "t = {}",
       [](LuaStateRef s) {
         luaPushNumber(s, std::nan(""));
         luaPushString(s, "v");
         luaSetTable(s, 1);
       },
       "table index is NaN"},
      {"raw_set_nil_key", "t = {}",
       [](LuaStateRef s) {
         // A raw set bypasses metamethods but still refuses nil as a key.
         luaPushNil(s);
         luaPushString(s, "v");
         luaRawSet(s, 1);
       },
       "table index is nil"},
      {"global", "setmetatable(_G, {__index = function(_, k) error('undefined ' .. k, 0) end})",
       [](LuaStateRef s) { luaGetGlobal(s, "missing"); }, "undefined missing"},
      {"concat", "t = {}",
       [](LuaStateRef s) {
         luaPushString(s, "a");
         luaPushValue(s, 1);
         luaConcat(s, 2);
       },
       "attempt to concatenate a table value"},
      {"next", "t = {a = 1}",
       [](LuaStateRef s) {
         // Traversal can continue only from a key that is in the table, so this text makes next
         // fail.
         luaPushString(s, "not a key of t");
         luaNext(s, 1);
       },
       "invalid key to 'next'"},
  };
  ::testing::internal::CaptureStdout();
  std::string expected_console;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(exec(row.setup), "");
    auto destroyed = std::make_shared<int>(0);
    bool returned = false;
    // The function stays in the state as a global but refers to the loop's local returned, so it
    // must not be called after this iteration.
    registerGuardedFunction(L, row.name, [&, destroyed](LuaStateRef s) -> int {
      // Counts its own destruction. If the Lua error jumped over this C++ frame the count would
      // stay 0, and a second destruction would make it 2.
      struct Sentinel {
        std::shared_ptr<int> count;
        ~Sentinel() { ++*count; }
      } sentinel{destroyed};
      row.operation(s);
      returned = true;
      return 0;
    });
    EXPECT_EQ(pcallOf(std::string("return ") + row.name + "(t)"), "false|" + row.error);
    EXPECT_EQ(*destroyed, 1);
    EXPECT_FALSE(returned);
    // One capture spans the whole loop, so the expected lines are gathered in row order.
    expected_console += std::string("lua.nv error in ") + row.name + ": " + row.error + "\n";
    // The global row gives _G an __index that raises for undefined names; it is removed so that
    // later rows start from a plain _G.
    ASSERT_EQ(exec("setmetatable(_G, nil)"), "");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_console);
}

// A script's failing finalizer must not run in the middle of host code, where its error
// would unwind host frames; the collector waits until Lua runs again.
TEST_F(HostFunctionTest, FinalizersDoNotRunInsideHostCode) {
  auto destroyed = std::make_shared<int>(0);
  bool completed = false;
  registerGuardedFunction(L, "churn", [&, destroyed](LuaStateRef s) -> int {
    struct Sentinel {
      std::shared_ptr<int> count;
      ~Sentinel() { ++*count; }
    } sentinel{destroyed};
    const std::string chunk(1024, 'x');
    for (int i = 0; i < 5000; ++i) {
      // The number makes each string new, so every push allocates. 5000 strings of just over 1024
      // bytes come to about 5 MB of garbage, enough to set a running collector to work.
      luaPushString(s, chunk + std::to_string(i));
      luaPop(s, 1);
    }
    completed = true;
    return 0;
  });
  ::testing::internal::CaptureStdout();
  // The proxy is unreachable before churn starts, so its failing finalizer is already waiting to
  // be run. The forced collection has a pcall of its own to catch the error.
  std::string outcome = run(R"(
    local p = newproxy(true)
    getmetatable(p).__gc = function() error('finalizer failed', 0) end
    p = nil
    local ok, e = pcall(churn)
    local ok2, e2 = pcall(collectgarbage, 'collect')
    return tostring(ok) .. '|' .. tostring(e2))");
  ::testing::internal::GetCapturedStdout();
  // Shows that the loop reached its end and was not cut short by the finalizer's error.
  EXPECT_TRUE(completed);
  EXPECT_EQ(*destroyed, 1);
  // Only churn's status is compared; what the forced collection gave, after the bar, is left open.
  EXPECT_EQ(outcome.substr(0, 5), "true|");
}

}  // namespace
}  // namespace brassvane::scripting
