#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/params_table.h"
#include "endless_index.h"
#include "core/printed_form.h"
#include "scripting/guarded_function.h"
#include "scripting/lua_chunks.h"

namespace brassvane::bridge {
namespace {

using scripting::LuaStateRef;

// A real state with a guarded function that reads its first argument as a params
// table and gives back the printed list.
class ParamsTableTest : public ::testing::Test {
 protected:
  ParamsTableTest() {
    scripting::luaOpenLibs(L);
    scripting::registerGuardedFunction(L, "read_params", [](LuaStateRef state) {
      Params params = readParamsTable(state, 1);
      scripting::luaPushString(state, printedForm(params));
      // This is the number of results on the stack, so Lua receives just the pushed string.
      return 1;
    });
  }

  // The printed list, or "error: " + the Lua error.
  std::string read(const std::string& table) {
    // The literal is evaluated before pcall starts, so an error in building the table itself would
    // come out as "lua failure: " and not as "error: ".
    std::string code = "local ok, r = pcall(read_params, " + table +
                       ") if ok then return r else return 'error: ' .. r end";
    int top = scripting::luaGetTop(L);
    ::testing::internal::CaptureStdout();
    // A failed load or call leaves its message on top of the stack, where a result would be, so
    // one read below serves both outcomes.
    int status = scripting::luaLoadString(L, code);
    if (status == 0) status = scripting::luaPCall(L, 0, 1, 0);
    console = ::testing::internal::GetCapturedStdout();
    std::string out = scripting::luaToString(L, -1);
    scripting::luaSetTop(L, top);
    return status == 0 ? out : "lua failure: " + out;
  }

  // Must stay above L, which is initialised from it.
  scripting::LuaStateOwner owner_;
  LuaStateRef L = owner_.get();
  std::string console;
};

TEST_F(ParamsTableTest, ReadsTheAcceptedShapeAndRefusesOthers) {
  struct Case {
    std::string table;
    std::string expected;
  };
  // Only a nil entry ends the list: with entries at 1 and 3 the reading stops at 2 and gives just
  // the first pair, while false or a number at 2 is refused. Extra string fields in an entry are
  // ignored, but a key or value of another type is an error naming both types, key first.
  const std::vector<Case> cases = {
      {"{{key='which', value='2'}, {key='action', value='buy'}}",
       "[(\"which\",\"2\"),(\"action\",\"buy\")]"},
      {"{}", "[]"},
      {"{which='2'}", "[]"},
      {"{[1]={key='a', value='1'}, [3]={key='c', value='3'}}", "[(\"a\",\"1\")]"},
      {"{{key='a', value='1'}, {key='a', value='2'}}", "[(\"a\",\"1\"),(\"a\",\"2\")]"},
      {"{{key='', value=''}}", "[(\"\",\"\")]"},
      {"{{key='n', value='x', note='ignored'}}", "[(\"n\",\"x\")]"},
      {"{{key='e', value='\\195\\169\\0z'}}", "[(\"e\",\"\\195\\169\\NULz\")]"},
      {"{{key='n', value=5}}",
       "error: user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"{{key='n', value='x', [1]='s'}}",
       "error: user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {"{{key='n', value='x', flag=true}}",
       "error: user error (Table keys/values are not strings: (TSTRING,TBOOLEAN))"},
      {"{{key='only'}}", "error: user error (key or value missing from param table)"},
      {"{{value='only'}}", "error: user error (key or value missing from param table)"},
      {"{'which'}", "error: user error (Wrong types for params table)"},
      {"{{key='a', value='1'}, 2}", "error: user error (Wrong types for params table)"},
      {"{{key='a', value='1'}, false}", "error: user error (Wrong types for params table)"},
      // An ordinary read: an __index metamethod supplies entries.
      {"setmetatable({}, {__index = function(t, i) if i == 1 then return {key='m', value='v'} end end})",
       "[(\"m\",\"v\")]"},
      {"setmetatable({}, {__index = function() error('no', 0) end})", "error: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(read(c.table), c.expected);
    // Host failures also print a console line. Dropping the 7 characters of "error: " leaves the
    // message expected there; the error raised by the metamethod is a plain Lua one and is not
    // checked for it.
    if (c.expected.rfind("error: user error", 0) == 0) {
      EXPECT_EQ(console, "lua.nv error in read_params: " + c.expected.substr(7) + "\n");
    }
  }
  EXPECT_EQ(scripting::luaGetTop(L), 0);
}

TEST_F(ParamsTableTest, AnEndlessTableEndsAtTheStop) {
  bridge_testing::EndlessIndex endless(L);
  read("endless");
  EXPECT_EQ(console, "lua.nv error in read_params: user error (Brassvane is shutting down.)\n");
  EXPECT_EQ(bridge_testing::EndlessIndex::calls(), bridge_testing::EndlessIndex::kStopAt);
}

}  // namespace
}  // namespace brassvane::bridge
