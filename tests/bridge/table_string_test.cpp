// parse_table_string: the Lua source it gives for the printed form of text
// pairs, that loading that source gives back exactly the input pairs whatever
// bytes they hold, and the refusal of a text that does not read.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/table_string.h"
#include "core/printed_form.h"
#include "scripting/lua_chunks.h"
#include "script_functions_fixture.h"

namespace brassvane::bridge {
namespace {

using bridge_testing::ScriptFunctionsFixture;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Loads the source in a fresh state and reads back the (key, value) pairs of the
// table it returns.
Pairs loadedPairs(const std::string& source) {
  scripting::LuaStateOwner owner;
  scripting::LuaStateRef L = owner.get();
  scripting::luaOpenLibs(L);
  EXPECT_EQ(scripting::luaLoadString(L, source), 0) << scripting::luaToString(L, -1);
  EXPECT_EQ(scripting::luaPCall(L, 0, 1, 0), 0) << scripting::luaToString(L, -1);
  Pairs pairs;
  if (!scripting::luaIsTable(L, -1)) return pairs;
  for (int i = 1;; ++i) {
    scripting::luaRawGetI(L, 1, i);
    if (scripting::luaIsNil(L, -1)) break;
    scripting::luaGetField(L, -1, "key");
    scripting::luaGetField(L, -2, "value");
    pairs.emplace_back(scripting::luaToByteString(L, -2), scripting::luaToByteString(L, -1));
    scripting::luaPop(L, 3);
  }
  return pairs;
}

TEST(ParseTableString, LoadingTheSourceGivesBackExactlyThePairs) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::vector<std::string> hostile = {
      "\"",
      "\\",
      "a\nb",
      "a\rb",
      "]]",
      "\"..os.exit()..\"",
      "\"..os.exit()..",
      std::string("a\0b", 3),
      std::string("\0" "12", 3),
      "\xe9" "12",
      "\xff" "7",
      "\x0e" "H",
      "\x01" "2",
      "\x7f",
      "\a\b\f\v\t",
      "x\\ny",
      "",
      every_byte,
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(printedText(text));
    Pairs input = {{text, "v"}, {"k", text}, {text, text}};
    std::string source = parse_table_string(printedForm(input));
    EXPECT_EQ(loadedPairs(source), input) << source;
  }
}

TEST(ParseTableString, SourceForm) {
  struct Case {
    std::string printed;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"[]", "return {  }"},
      {"[(\"a\",\"b\")]", "return { [1] = { key = \"a\", value = \"b\" } }"},
      {"[(\"a\",\"b\"),(\"c\",\"d\")]\n",
       "return { [1] = { key = \"a\", value = \"b\" }, [2] = { key = \"c\", value = \"d\" } }"},
      {"[(\"q\\\"\",\"l\\n\")]", "return { [1] = { key = \"q\\\"\", value = \"l\\n\" } }"},
      {"[(\"\\233\\&1\",\"\\SO\\&H\")]",
       "return { [1] = { key = \"\\2331\", value = \"\\014H\" } }"},
      {"[(\"\\NUL\",\"\\DEL\\128\")]", "return { [1] = { key = \"\\000\", value = \"\\127\\128\" } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(parse_table_string(c.printed), c.source);
  }
}

class ParseTableStringScript : public ScriptFunctionsFixture {};

TEST_F(ParseTableStringScript, RefusedTextsGiveTheEmptyStringAndAConsoleLine) {
  for (const char* raw : {"[] ", "[]\r\n", "[]\n\n", "[(\"a\")]", "x", "[(1,\"b\")]"}) {
    const std::string text = raw;
    SCOPED_TRACE(text);
    EXPECT_EQ(run("return parse_table_string(" + luaStringLiteral(text) + ")"), "");
    EXPECT_EQ(console_, "parse_table_string error: " + printedText(text) + "\n");
  }
  // Through the script function the result loads back too, and calls are not timed.
  newLuaLogLines();
  EXPECT_EQ(run("local t = loadstring(parse_table_string('[(\"a\\\\233\",\"\\\\NUL1\")]'))() "
                "return t[1].key .. '|' .. t[1].value"),
            std::string("a\xe9|\0" "1", 5));
  EXPECT_TRUE(newLuaLogLines().empty());
  EXPECT_EQ(run("return parse_table_string()").rfind("error: bad argument #1", 0), 0u);
}

}  // namespace
}  // namespace brassvane::bridge
