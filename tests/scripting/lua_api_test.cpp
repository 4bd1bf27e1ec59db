/*
 * Checks the thin layer over the Lua stack: pushing and reading text, converting numbers to
 * integers, typed reads that give an empty optional on a mismatch, and table access. Values are
 * either pushed from C++ or returned by a small chunk, then read back by index, with negative
 * indexes counting from the top. Several tests read the same slot with more than one function,
 * since the readers agree on strings but treat other types differently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "lua_fixture.h"
#include "scripting/stack_value.h"

namespace brassvane::scripting {
namespace {

using lua_testing::LuaFixture;
using LuaApiTest = LuaFixture;

// Every byte value once, in order, including zero and bytes that are not valid UTF-8.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST_F(LuaApiTest, TextsCrossAsTheirBytes) {
  // The explicit length 3 keeps the text after the zero byte, where a plain literal would end at
  // 'a'.
  const std::string rows[] = {"", "plain", std::string("a\0b", 3), "caf\xc3\xa9 \x80\xff",
                              allBytes()};
  for (const auto& text : rows) {
    SCOPED_TRACE(testing::PrintToString(text));
    luaPushString(L, text);
    EXPECT_EQ(luaToString(L, -1), text);
    EXPECT_EQ(luaToByteString(L, -1), text);
    EXPECT_EQ(readFromStack<std::string>(L, -1), text);
    // Through Lua and back: the length and every byte survive.
    luaSetGlobal(L, "s");
    EXPECT_EQ(run("return #s"), std::to_string(text.size()));
    EXPECT_EQ(run("return s .. ''"), text);
    EXPECT_EQ(luaGetTop(L), 0);
  }
  // Bytes that a script makes come out exactly.
  EXPECT_EQ(run("return '\\0\\128\\255'"), std::string("\0\x80\xff", 3));
}

TEST_F(LuaApiTest, ValuesReadAsText) {
  // Numbers read as text in both readers. For other types luaToString describes the value, as
  // suits error messages, while luaToByteString gives an empty string.
  struct Row {
    const char* code;
    std::string text;   // luaToString
    std::string bytes;  // luaToByteString
  } rows[] = {
      {"return 'abc'", "abc", "abc"},
      {"return 10", "10", "10"},
      {"return 2.5", "2.5", "2.5"},
      {"return {}", "(error object is a table value)", ""},
      {"return nil", "(error object is a nil value)", ""},
      {"return true", "(error object is a boolean value)", ""},
      {"return print", "(error object is a function value)", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    ASSERT_EQ(luaLoadString(L, row.code), 0);
    ASSERT_EQ(luaPCall(L, 0, 1, 0), 0);
    EXPECT_EQ(luaToString(L, -1), row.text);
    EXPECT_EQ(luaToByteString(L, -1), row.bytes);
    luaPop(L, 1);
  }
  // The stack is empty here, so index 1 holds nothing, which is a different type from nil.
  EXPECT_EQ(luaType(L, 1), LuaValueType::TNONE);
  EXPECT_EQ(luaToString(L, 1), "(error object is a no value value)");
}

TEST_F(LuaApiTest, IntegerConversionRoundsHalfToEven) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using Int32 = std::optional<std::int32_t>;
  using Int = std::optional<LuaInteger>;
  // The range is tested after rounding: 2147483647.5 becomes 2147483648, too large for 32 bits but
  // fine for the library's integer. At the far end, 2 to the 63rd is one past the largest value
  // and is refused, while its negative is exactly the smallest and is kept.
  struct Row {
    double x;
    Int32 host;  // 32-bit host integer
    Int library; // the library's integer
  } rows[] = {
      {2.5, 2, 2},
      {3.5, 4, 4},
      {12.7, 13, 13},
      {-2.5, -2, -2},
      {-3.5, -4, -4},
      {-0.4, 0, 0},
      {7, 7, 7},
      {nan, std::nullopt, std::nullopt},
      {inf, std::nullopt, std::nullopt},
      {-inf, std::nullopt, std::nullopt},
      {2147483647.0, 2147483647, 2147483647},
      {2147483647.5, std::nullopt, 2147483648},
      {2147483648.0, std::nullopt, 2147483648},
      {-2147483648.0, -2147483648, -2147483648},
      {-2147483649.0, std::nullopt, -2147483649},
      {9223372036854775808.0, std::nullopt, std::nullopt},
      {-9223372036854775808.0, std::nullopt, std::numeric_limits<LuaInteger>::min()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.x);
    luaPushNumber(L, row.x);
    EXPECT_EQ(readFromStack<std::int32_t>(L, -1), row.host);
    EXPECT_EQ(readFromStack<LuaInteger>(L, -1), row.library);
    // This reader cannot report failure, so NaN gives 0 just as -0.4 does.
    EXPECT_EQ(luaToInteger(L, -1), row.library.value_or(0));
    luaPop(L, 1);
  }
  // Text is read as a Lua number first, so surrounding spaces and hexadecimal are accepted and
  // '2.5' then rounds to 2. Trailing letters or empty text give no value.
  struct TextRow {
    const char* text;
    Int32 host;
  } texts[] = {{"12", 12}, {" 0x10 ", 16}, {"2.5", 2}, {"12abc", std::nullopt}, {"", std::nullopt}};
  for (const auto& row : texts) {
    SCOPED_TRACE(row.text);
    luaPushString(L, row.text);
    EXPECT_EQ(readFromStack<std::int32_t>(L, -1), row.host);
    luaPop(L, 1);
  }
  luaNewTable(L);
  EXPECT_EQ(readFromStack<std::int32_t>(L, -1), std::nullopt);
  EXPECT_EQ(luaToInteger(L, -1), 0);
}

TEST_F(LuaApiTest, TypedReadersTestBeforeReading) {
  // The five results stay at indexes 1 to 5 throughout, as the reads below pop nothing.
  ASSERT_EQ(luaLoadString(L, "return nil, false, 0, true, {}"), 0);
  ASSERT_EQ(luaPCall(L, 0, luaMultRet, 0), 0);
  ASSERT_EQ(luaGetTop(L), 5);
  EXPECT_TRUE(readFromStack<NoValue>(L, 1));
  EXPECT_FALSE(readFromStack<NoValue>(L, 2));
  EXPECT_FALSE(readFromStack<NoValue>(L, 3));
  EXPECT_FALSE(readFromStack<NoValue>(L, 6));  // above the top
  // An empty optional does not equal false, so this tells a stored false from a failed read.
  EXPECT_EQ(readFromStack<bool>(L, 2), false);
  EXPECT_EQ(readFromStack<bool>(L, 4), true);
  EXPECT_EQ(readFromStack<bool>(L, 1), std::nullopt);
  EXPECT_EQ(readFromStack<std::string>(L, 5), std::nullopt);
  EXPECT_EQ(readFromStack<std::string>(L, 2), std::nullopt);
  EXPECT_EQ(readFromStack<double>(L, 3), 0.0);
}

TEST_F(LuaApiTest, TableAccessFollowsMetamethods) {
  ASSERT_EQ(luaLoadString(L, "return setmetatable({}, {__index = function(t, k) return k .. '!' end})"), 0);
  ASSERT_EQ(luaPCall(L, 0, 1, 0), 0);
  luaGetField(L, -1, "hi");
  EXPECT_EQ(luaToString(L, -1), "hi!");
  luaPop(L, 1);
  luaPushString(L, "k");
  // The raw read skips __index, so the missing key gives nil instead of 'k!'. The table is at -2
  // because the key lies above it.
  luaRawGet(L, -2);
  EXPECT_TRUE(luaIsNil(L, -1));
  luaPop(L, 2);

  // A table built by the host, read back by traversal.
  luaNewTable(L);
  for (int i = 1; i <= 3; ++i) {
    luaPushInteger(L, i);
    luaPushString(L, std::string(i, 'x'));
    // Key and value lie above the table, which puts it at -3; the call removes both.
    luaSetTable(L, -3);
  }
  std::size_t total = 0;
  // A nil key starts the traversal.
  luaPushNil(L);
  while (luaNext(L, -2)) {
    total += luaToByteString(L, -1).size();
    // Drops the value but leaves the key, which the next step needs to find its place. When the
    // entries run out the key is consumed too, leaving just the table.
    luaPop(L, 1);
  }
  // Texts of 1, 2 and 3 bytes add up to 6.
  EXPECT_EQ(total, 6u);
  EXPECT_EQ(luaGetTop(L), 1);
}

}  // namespace
}  // namespace brassvane::scripting
