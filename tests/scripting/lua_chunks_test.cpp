/*
 * Checks loading and running chunks from text, files and dumped bytecode, and calling Lua
 * functions from C++ by name. Loading leaves a function or an error message on the stack and
 * returns a status; a protected call replaces the function with its results or the error. The
 * typed calls report failure by exception instead, and leave the stack as they found it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.h"
#include "lua_fixture.h"
#include "support/temp_dir.h"

namespace brassvane::scripting {
namespace {

using lua_testing::LuaFixture;
using LuaChunksTest = LuaFixture;

// A chunk that returns the handler, so it must be run once to obtain the function. Level 2 starts
// the traceback at the caller of the handler, leaving the handler itself out.
constexpr const char* kHandler =
    "return function(e) return 'handled: ' .. tostring(e) .. debug.traceback('', 2) end";

TEST_F(LuaChunksTest, LoadAndCallStatuses) {
  // Status 3 is a syntax error and 2 a runtime error; a call status of -1 marks rows that never
  // get as far as the call. The row with a zero byte passes its full 17 bytes, so the parser meets
  // what follows 'return 1' and fails instead of stopping there.
  struct Row {
    std::string code;
    bool with_handler;
    int load_status;
    int call_status;
    std::string top_prefix;  // text of the value on top afterwards
    int results;             // values left above the handler
  } rows[] = {
      {"", false, 0, 0, "", 0},
      {"return 1", false, 0, 0, "1", 1},
      {"return 1, 'two'", false, 0, 0, "two", 2},
      {"x = = 1", false, 3, -1, "[string \"x = = 1\"]:1: unexpected symbol near '='", 1},
      {std::string("return 1\0 garbage", 17), false, 3, -1, "[string \"return 1\"]:1:", 1},
      {"error('boom')", true, 0, 2,
       "handled: [string \"error('boom')\"]:1: boom\nstack traceback:\n\t[C]: in function 'error'",
       1},
      {"error({})", false, 0, 2, "(error object is a table value)", 1},
      {"error(nil)", false, 0, 2, "(error object is a nil value)", 1},
      {"error('plain', 0)", false, 0, 2, "plain", 1},
      {"local t = nil; return t.x", false, 0, 2,
       "[string \"local t = nil; return t.x\"]:1: attempt to index local 't' (a nil value)", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    int handler = 0;
    if (row.with_handler) {
      ASSERT_EQ(luaLoadString(L, kHandler), 0);
      ASSERT_EQ(luaPCall(L, 0, 1, 0), 0);
      // The handler's stack index; it must stay below the function being called. 0 means no
      // handler.
      handler = 1;
    }
    int base = luaGetTop(L);
    int status = luaLoadString(L, row.code);
    EXPECT_EQ(status, row.load_status);
    if (status == 0) {
      status = luaPCall(L, 0, luaMultRet, handler);
      EXPECT_EQ(status, row.call_status);
    }
    ASSERT_EQ(luaGetTop(L) - base, row.results);
    if (row.results > 0) {
      EXPECT_EQ(luaToString(L, -1).substr(0, row.top_prefix.size()), row.top_prefix);
    }
    luaSetTop(L, 0);
  }
}

TEST_F(LuaChunksTest, ResultCountsArePaddedOrCut) {
  ASSERT_EQ(luaLoadString(L, "return"), 0);
  ASSERT_EQ(luaPCall(L, 0, 1, 0), 0);
  EXPECT_EQ(luaGetTop(L), 1);
  EXPECT_TRUE(luaIsNil(L, 1));
  ASSERT_EQ(luaLoadString(L, "return 1, 2, 3"), 0);
  ASSERT_EQ(luaPCall(L, 0, 2, 0), 0);
  // The padded nil from the first call plus two values from the second, whose third result was
  // cut.
  EXPECT_EQ(luaGetTop(L), 3);
  EXPECT_EQ(luaToString(L, -1), "2");
}

TEST_F(LuaChunksTest, FilesLoadAsBytesNamedByTheirPath) {
  brassvane::testing::TempDir dir;
  std::string path = dir.file("script.lua");
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // load.
  std::ofstream(path, std::ios::binary) << "x = '\xe9\xff'\nerror('line two ' .. #x)";
  ASSERT_EQ(luaLoadFile(L, path), 0);
  EXPECT_EQ(luaPCall(L, 0, 1, 0), 2);
  // Named after the path (which the library shortens when it is long).
  std::string error = luaToString(L, -1);
  // The opening text up to the quote is 9 characters long, followed by the first 5 of the path.
  EXPECT_EQ(error.substr(0, 9 + 5), "[string \"" + path.substr(0, 5));
  EXPECT_TRUE(error.ends_with("\"]:2: line two 2")) << error;
  luaPop(L, 1);
  // The assignment ran before the error on line two, so it persists.
  EXPECT_EQ(run("return x"), "\xe9\xff");
  EXPECT_THROW(luaLoadFile(L, dir.file("missing.lua")), UserError);
  EXPECT_EQ(luaGetTop(L), 0);
}

TEST_F(LuaChunksTest, TypedCallsOfLuaFunctions) {
  EXPECT_EQ(callLuaFunction<std::string>(L, "string.rep", std::string("ab"), std::int32_t{3}),
            "ababab");
  // The larger argument, 9.5, is rounded half to even and gives 10.
  EXPECT_EQ(callLuaFunction<std::int32_t>(L, "math.max", std::int32_t{4}, 9.5), 10);
  ASSERT_EQ(exec("function fails() error('from lua', 0) end "
                 "function tbl() return {} end "
                 "function store(v) stored = v end"),
            "");
  callLuaProcedure(L, "store", std::string("kept"));
  EXPECT_EQ(run("return stored"), "kept");
  // Errors raised in Lua, results of the wrong type, and names that cannot be resolved all arrive
  // as exceptions.
  struct Row {
    std::function<void()> call;
    std::string error;
  } rows[] = {
      {[&] { callLuaProcedure(L, "fails"); }, "user error (from lua)"},
      {[&] { callLuaFunction<std::int32_t>(L, "tbl"); },
       "user error (Incorrect result type (number expected, got table))"},
      {[&] { callLuaFunction<std::string>(L, "nosuch.field"); }, "attempt to index a nil value"},
      {[&] { callLuaProcedure(L, ""); }, "user error (No global name given)"},
  };
  for (const auto& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << "no failure, expected " << row.error;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), row.error);
    }
    EXPECT_EQ(luaGetTop(L), 0);
  }
}

TEST_F(LuaChunksTest, DumpedFunctionsLoadAgain) {
  ASSERT_EQ(luaLoadString(L, "local a = ... return a * 2"), 0);
  // The function stays on the stack after dumping, hence the pop. It uses no outer locals, whose
  // values a dump would not carry.
  std::string bytes = luaDump(L);
  luaPop(L, 1);
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(luaLoad(L, bytes, "dumped"), 0);
  luaPushInteger(L, 21);
  ASSERT_EQ(luaPCall(L, 1, 1, 0), 0);
  EXPECT_EQ(luaToInteger(L, -1), 42);
}

}  // namespace
}  // namespace brassvane::scripting
