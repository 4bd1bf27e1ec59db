// json_to_table and table_to_json as scripts see them: the shapes both ways, the
// number and string rules, the failures (types without a JSON form, a table that
// contains itself, nesting beyond the limit, failing metamethods) and the
// lua-log.txt lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/json_conversion.h"
#include "bridge/table_string.h"
#include "core/errors.h"
#include "endless_index.h"
#include "script_functions_fixture.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::ScriptFunctionsFixture;

class JsonConversionTest : public ScriptFunctionsFixture {};

// Lua code that builds n tables, each the first element of the one before.
std::string nested(int n) {
  return "local t = {} local cur = t for i = 2, " + std::to_string(n) +
         " do local x = {} cur[1] = x cur = x end ";
}

TEST_F(JsonConversionTest, JsonToTable) {
  struct Case {
    std::string json;
    std::string expected;  // dump of the table, or "error: " + the failure
  };
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  const std::vector<Case> cases = {
      {"[1,null,3]", "{[1]=1,[3]=3}"},
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"a":1,"a":2})", "{a=2}"},
      {R"({"a":1,"a":null})", "{}"},
      {R"({"a":[true,false,{"b":"c"}],"n":null})", R"({a={[1]=true,[2]=false,[3]={b="c"}}})"},
      {"[1.5,2,-0.25,1e2]", "{[1]=1.5,[2]=2,[3]=-0.25,[4]=100}"},
      {"[10000000000000000000]", "{[1]=1e+19}"},
      // Beyond the double range: the nearest double, an infinity, as for 10e308.
      {"[10e308,1e400,-1e400,1" + std::string(400, '0') + ",2e-400]",
       "{[1]=inf,[2]=inf,[3]=-inf,[4]=inf,[5]=0}"},
      {R"({"big":-1e999,"s":"1e999","n":[0.5,1e309]})", R"({big=-inf,n={[1]=0.5,[2]=inf},s="1e999"})"},
      {"[0.1000000000000000055511151231257827021181583404541015625]", "{[1]=0.1}"},
      {"[1]\n", "{[1]=1}"},
      {R"(["a\u0000b","\u00e9","\ud83d\ude00","\u20ac"])",
       "{[1]=\"a\\000b\",[2]=\"\xc3\xa9\",[3]=\"\xf0\x9f\x98\x80\",[4]=\"\xe2\x82\xac\"}"},
      // Bytes above 127 written directly stay the bytes they are.
      {"[\"\xc3\xa9\xff\"]", "{[1]=\"\xc3\xa9\xff\"}"},
      {std::string("[\"a\0b\"]", 7), "error: user error (json_to_table: Invalid JSON at offset 3: "
                                     "Missing a closing quotation mark in string.)"},
      {" [1]", "error: user error (json_to_table: JSON text is not an object or an array)"},
      {"5", "error: user error (json_to_table: JSON text is not an object or an array)"},
      {"\"x\"", "error: user error (json_to_table: JSON text is not an object or an array)"},
      {"", "error: user error (json_to_table: JSON text is not an object or an array)"},
      {"[1] x", "error: user error (json_to_table: Invalid JSON at offset 4: other text after "
                "the end of the value)"},
      {too_deep, "error: user error (json_to_table: JSON nesting deeper than 1000 levels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string got = run("return dump(json_to_table(" + luaStringLiteral(c.json) + "))");
    EXPECT_EQ(got, c.expected);
    if (c.expected.rfind("error: ", 0) == 0) {
      EXPECT_EQ(console_, "lua.nv error in json_to_table: " + c.expected.substr(7) + "\n");
    }
  }
  EXPECT_EQ(run("return table_to_json(json_to_table(" + luaStringLiteral(deep_ok) + "))"),
            deep_ok);
}

TEST_F(JsonConversionTest, JsonToTableArguments) {
  EXPECT_EQ(run("return dump(json_to_table(5))"),
            "error: user error (json_to_table: JSON text is not an object or an array)");
  for (const char* args : {"", "nil", "{}", "true"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(std::string("return json_to_table(") + args + ")"),
              "error: user error (Wrong parameters to json_to_table)");
  }
  // A second argument is ignored; the table is built above it.
  EXPECT_EQ(run("return dump(json_to_table('[1]', {}))"), "{[1]=1}");
}

TEST_F(JsonConversionTest, TableToJson) {
  struct Case {
    Case(std::string a, std::string e, std::string s = "")
        : args(std::move(a)), expected(std::move(e)), setup(std::move(s)) {}
    std::string args;      // the argument list of the call
    std::string expected;  // JSON text, or "error: " + the failure
    std::string setup;     // statements that run first
  };
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  const std::vector<Case> cases = {
      {"{}", "[]"},
      {"{10, 20, x = 1}", "[10,20]"},
      {"{[1] = 1, [3] = 3}", "[1]"},
      {"{a = true}", R"({"a":true})"},
      {"{[2] = 'b'}", R"({"2":"b"})"},
      {"{[1.5] = 'x'}", R"({"1.5":"x"})"},
      {"{a = {1, {b = false}}}", R"({"a":[1,{"b":false}]})"},
      {"5", "[5]"},
      {"nil", "[null]"},
      {"'x'", R"(["x"])"},
      {"1, 2, {3}", "[3]"},
      {"{2.5, 3, -0.5, 0.1, -0, 2^70}", "[2.5,3,-0.5,0.1,0,1180591620717411303424]"},
      // Whole numbers with their exact digits: the shortest digits padded with
      // zeros would be other numbers.
      {"{1e23, -1e23, 2^64, 1e22}",
       "[99999999999999991611392,-99999999999999991611392,18446744073709551616,"
       "10000000000000000000000]"},
      {"{1e300}",
       "[10000000000000000525047602552044202487044685811081591549158541155118024579889081"
       "95786371375080447864043704443832883878176942523235360430575644792184786706982848"
       "38720092657580373783023379478809005936895323497079994508111903896764088007465274"
       "2780142494579258788820056842838115669472196386865459400540160]"},
      {"{-1.7976931348623157e308}",
       "[-17976931348623157081452742373170435679807056752584499659891747680315726078002853"
       "87605895586327668781715404589535143824642343213268894641827684675467035375169860"
       "49910576551282076245490090389328944075868508455133942304583236903222948165808559"
       "332123348274797826204144723168738177180919299881250404026184124858368]"},
      {"{'a\\0b\\200\\255'}", "[\"a\\u0000b\xc8\xff\"]"},
      {"{'\"\\\\\\b\\f\\n\\r\\t\\1\\31/'}", R"(["\"\\\b\f\n\r\t\u0001\u001f/"])"},
      {"{s, s}", "[[1],[1]]", "local s = {1}"},
      {"t", deep_ok, nested(1000)},
      {"", "error: user error (Unhandled type for lua_to_jsvalue: TNONE)"},
      {"print", "error: user error (Unhandled type for lua_to_jsvalue: TFUNCTION)"},
      {"{a = {b = {print}}}", "error: user error (Unhandled type for lua_to_jsvalue: TFUNCTION)"},
      {"{coroutine.create(function() end)}", "error: user error (Unhandled type for lua_to_jsvalue: TTHREAD)"},
      {"{newproxy()}", "error: user error (Unhandled type for lua_to_jsvalue: TUSERDATA)"},
      {"{x = 1, [true] = 1}",
       "error: user error (Unhandled key type for lua_to_jsvalue: TBOOLEAN)"},
      {"{1 / 0}", "error: user error (lua_to_jsvalue: the number inf has no JSON form)"},
      {"t", "error: user error (lua_to_jsvalue: a table contains itself)",
       "local t = {} t[1] = t"},
      {"t", "error: user error (lua_to_jsvalue: a table contains itself)",
       "local t = {} t.x = {y = {t}}"},
      {"t", "error: user error (lua_to_jsvalue: tables nesting deeper than 1000 levels)",
       nested(1001)},
      // Tables with a metatable are read through their metamethods, and a failing one
      // is an ordinary Lua error of the call.
      {"setmetatable({}, {__index = function(t, k) if k == 1 then return 'one' end end})",
       R"(["one"])"},
      {"setmetatable({1}, {__index = function(t, k) error('no ' .. k, 0) end})", "error: no 2"},
      {"{a = setmetatable({}, {__index = function() error({}) end})}",
       "error: (error object is a table value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup + " " + c.args);
    std::string got = run(c.setup + " return table_to_json(" + c.args + ")");
    EXPECT_EQ(got, c.expected);
    if (c.expected.rfind("error: ", 0) == 0) {
      EXPECT_EQ(console_, "lua.nv error in table_to_json: " + c.expected.substr(7) + "\n");
    }
  }
}

TEST_F(JsonConversionTest, ScriptCodeChangingATableDuringItsTraversalIsAnOrdinaryOutcome) {
  // The inner table's __index adds keys to the outer table while the outer one is
  // traversed; the traversal then goes on protected, so the library's "invalid
  // key" error (if it comes) ends the call instead of unwinding host frames.
  std::string got = run(R"(
    local outer = {}
    local inner = setmetatable({}, {__index = function()
      for i = 1, 200 do outer['k' .. i] = i end
    end})
    outer.a = inner outer.b = 1 outer.c = inner
    local ok, text = pcall(table_to_json, outer)
    return tostring(ok) .. ':' .. text)");
  EXPECT_TRUE(got.rfind("true:{", 0) == 0 || got.find("next") != std::string::npos) << got;
  EXPECT_EQ(run("return table_to_json({1})"), "[1]");
}

TEST_F(JsonConversionTest, AnArrayReadThroughAnEndlessCIndexEndsAtTheStop) {
  bridge_testing::EndlessIndex endless(L());
  run("return table_to_json(endless)");
  EXPECT_EQ(console_, "lua.nv error in table_to_json: user error (Brassvane is shutting down.)\n");
  EXPECT_EQ(bridge_testing::EndlessIndex::calls(), bridge_testing::EndlessIndex::kStopAt);
}

TEST_F(JsonConversionTest, RoundTripKeepsTheDocument) {
  const std::string doc =
      R"({"name":"Orvel","level":13,"flags":[true,false],"ratio":0.75,"items":{"641":3},)"
      R"("note":"a\"b\\c\n\u0001"})";
  EXPECT_EQ(run("local t = json_to_table(" + luaStringLiteral(doc) +
                ") return t.name .. '|' .. t.level .. '|' .. t.items['641'] .. '|' .. #t.note"),
            "Orvel|13|3|7");
  // An object whose members were all null is an empty table, written as "[]".
  EXPECT_EQ(run(R"(return table_to_json(json_to_table('{"k":[1,"two",{"x":null}]}')))"),
            R"({"k":[1,"two",[]]})");
}

TEST_F(JsonConversionTest, SuccessfulCallsWriteOneTimingLineEach) {
  newLuaLogLines();
  run("json_to_table('[1]') table_to_json({}) pcall(json_to_table, 'x') "
      "pcall(table_to_json, print)");
  std::vector<std::string> lines = newLuaLogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("ms] json_to_table")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ms] table_to_json")) << lines[1];
}

TEST(JsvalueToLua, NestingBeyondTheLimitFailsAndLeavesTheStack) {
  scripting::LuaStateOwner owner;
  scripting::LuaStateRef L = owner.get();
  JsonValue value = JsonValue::array();
  for (int i = 0; i < 1000; ++i) value = JsonValue::array({std::move(value)});
  scripting::luaPushString(L, "below");
  EXPECT_THROW(jsvalueToLua(L, value), UserError);
  EXPECT_EQ(scripting::luaGetTop(L), 1);
  EXPECT_EQ(scripting::luaToString(L, 1), "below");
}

}  // namespace
}  // namespace brassvane::bridge
