#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/json.h"

namespace brassvane {
namespace {

using namespace std::string_literals;

JsonValue num(const std::string& text) { return JsonValue::number(JsonNumber::fromText(text)); }
JsonValue str(std::string text) { return JsonValue::string(std::move(text)); }

// A value nested depth levels deep: [[[...]]], or {"a":{"a":...}} for objects.
JsonValue nested(size_t depth, bool objects) {
  // The innermost empty container is level 1 and the loop adds depth - 1 levels round it, so depth
  // 3 gives [[[]]].
  JsonValue v = objects ? JsonValue::object() : JsonValue::array();
  for (size_t i = 1; i < depth; ++i) {
    // Moved in, not through an initializer list, which would copy each level.
    if (objects) {
      JsonObject members;
      members.push_back({"a", std::move(v)});
      v = JsonValue::object(std::move(members));
    } else {
      JsonArray elements;
      elements.push_back(std::move(v));
      v = JsonValue::array(std::move(elements));
    }
  }
  return v;
}

// Builds the text without JsonValue or the writer, so it can be held against both. For depth 3 the
// loops add "[[" and "]]" round "[]".
std::string nestedText(size_t depth, bool objects) {
  std::string text;
  for (size_t i = 1; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += objects ? "{}" : "[]";
  for (size_t i = 1; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonTest, WritesCompactTextByTheRules) {
  const std::string ones_and_zeros = "1" + std::string(300, '0');
  struct Row {
    const char* label;
    JsonValue value;
    std::string expected;
  } rows[] = {
      {"null", JsonValue::null(), "null"},
      {"booleans", JsonValue::array({JsonValue::boolean(true), JsonValue::boolean(false)}),
       "[true,false]"},
      {"integer", JsonValue::integer(-42), "-42"},
      {"whole double", JsonValue::number(3.0), "3"},
      {"whole text with fraction", num("3.0"), "3"},
      {"whole text in exponent form", num("-12.5e1"), "-125"},
      {"upper-case exponent", num("2.5E+2"), "250"},
      {"1e300 as text", num("1e300"), ones_and_zeros},
      // A whole double is written as its exact value, not as its shortest digits
      // padded with zeros, which would be another number.
      {"1e300 as double", JsonValue::number(1e300),
       "10000000000000000525047602552044202487044685811081591549158541155118024579889081"
       "95786371375080447864043704443832883878176942523235360430575644792184786706982848"
       "38720092657580373783023379478809005936895323497079994508111903896764088007465274"
       "2780142494579258788820056842838115669472196386865459400540160"},
      {"1e23 as double", JsonValue::number(1e23), "99999999999999991611392"},
      {"large negative double", JsonValue::number(-1e23), "-99999999999999991611392"},
      {"exact power of ten", JsonValue::number(-1e22), "-10000000000000000000000"},
      {"largest double", JsonValue::number(DBL_MAX),
       "17976931348623157081452742373170435679807056752584499659891747680315726078002853"
       "87605895586327668781715404589535143824642343213268894641827684675467035375169860"
       "49910576551282076245490090389328944075868508455133942304583236903222948165808559"
       "332123348274797826204144723168738177180919299881250404026184124858368"},
      {"2^64", JsonValue::number(18446744073709551616.0), "18446744073709551616"},
      {"negative zero text", num("-0"), "0"},
      {"negative zero double", JsonValue::number(-0.0), "0"},
      {"fraction double", JsonValue::number(2.5), "2.5"},
      {"shortest form", JsonValue::number(0.1), "0.1"},
      {"fraction text kept", num("1.50"), "1.50"},
      {"tiny double", JsonValue::number(1e-7), "1e-07"},
      {"huge whole text stays short", num("1e5000"), "1e5000"},
      {"escapes", str("\"\\\b\f\n\r\t\x01\x1f"s + '\0' + " /\x7f"),
       R"("\"\\\b\f\n\r\t\u0001\u001f\u0000 /)" "\x7f\""},
      {"lower-case hex", str("\x0b\x1a\x1e"), R"("\u000b\u001a\u001e")"},
      {"bytes above 127 unchanged", str("\xc3\xa9\xff\x80"), "\"\xc3\xa9\xff\x80\""},
      {"members in order with repeated names",
       JsonValue::object({{"b", JsonValue::integer(1)},
                          {"a", JsonValue::integer(2)},
                          {"b", JsonValue::null()},
                          {"q\"", str("x")}}),
       R"({"b":1,"a":2,"b":null,"q\"":"x"})"},
      {"empty containers",
       JsonValue::array({JsonValue::array(), JsonValue::object(), str("")}),
       R"([[],{},""])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(writeJsonValue(row.value), row.expected);
  }
}

TEST(JsonTest, StrictWriteWrapsTopLevelScalars) {
  // Containers pass unwrapped, so 5 and [5] give the same text, and reading that text back gives
  // the array in both cases.
  struct Row {
    JsonValue value;
    std::string expected;
  } rows[] = {
      {JsonValue::integer(5), "[5]"},
      {JsonValue::null(), "[null]"},
      {JsonValue::boolean(false), "[false]"},
      {str("x"), R"(["x"])"},
      {JsonValue::array({JsonValue::integer(5)}), "[5]"},
      {JsonValue::array(), "[]"},
      {JsonValue::object({{"a", JsonValue::boolean(true)}}), R"({"a":true})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(writeJson(row.value), row.expected);
  }
}

TEST(JsonTest, WritesTheStoredStateEntry) {
  JsonValue entry =
      JsonObjectBuilder()
          .add("character", JsonObjectBuilder()
                                .addString("name", "Hero")
                                .addString("state", R"(fromList [("alpha","1")])")
                                .build())
          .add("ascension",
               JsonObjectBuilder().addString("ascension", "12").addString("state", "fromList []").build())
          .add("day", JsonObjectBuilder()
                          .addString("ascension-day", "12-3")
                          .addString("state", "fromList []")
                          .build())
          .add("timestamp", JsonObjectBuilder().addString("turnsplayed", "5000").build())
          .build();
  // The whole text is compared, so members must come out in the order they were added and without
  // blanks.
  const std::string expected =
      R"({"character":{"name":"Hero","state":"fromList [(\"alpha\",\"1\")]"},)"
      R"("ascension":{"ascension":"12","state":"fromList []"},)"
      R"("day":{"ascension-day":"12-3","state":"fromList []"},"timestamp":{"turnsplayed":"5000"}})";
  EXPECT_EQ(writeJson(entry), expected);
  EXPECT_EQ(readJson(expected), entry);
  // Reading takes off the one layer of escapes that writing put on, so the inner quotes are plain
  // again.
  EXPECT_EQ(*readJson(expected).find("character")->find("state")->getString(),
            R"(fromList [("alpha","1")])");
}

TEST(JsonTest, ReadsOrderRepeatsNumberTextsAndBytes) {
  JsonValue v = readJson(R"({"a":1,"b":[true,false,null],"a":"x","":{}})" " \n\t\r");
  const JsonObject& members = v.asObject();
  // Four and not three: the repeated name "a" keeps a member of its own.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "a");
  EXPECT_EQ(members[1].name, "b");
  EXPECT_EQ(members[2].name, "a");
  EXPECT_EQ(members[3].name, "");
  EXPECT_EQ(members[2].value, str("x"));
  EXPECT_EQ(members[1].value, JsonValue::array({JsonValue::boolean(true),
                                                JsonValue::boolean(false), JsonValue::null()}));
  // The first member of a name is the one found.
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->asNumber().text(), "1");
  EXPECT_EQ(v.find("missing"), nullptr);
  // This value is a number, and find answers null for it instead of failing.
  EXPECT_EQ(members[0].value.find("a"), nullptr);

  const char* number_texts[] = {"1.50", "1E2", "-0", "0.000", "12345678901234567890123456789",
                                "2.5e-1", "-1e+308"};
  std::string array = "[";
  // The text starts as "[", of size 1, so no comma goes before the first number.
  for (const char* t : number_texts) array += std::string(array.size() > 1 ? "," : "") + t;
  JsonValue numbers = readJson(array + "]");
  ASSERT_EQ(numbers.asArray().size(), std::size(number_texts));
  for (size_t i = 0; i < std::size(number_texts); ++i) {
    // Compares spelling, not value: a trip through a double would lose 1E2, 0.000 and the last
    // digits of the 29-digit integer.
    EXPECT_EQ(numbers.asArray()[i].asNumber().text(), number_texts[i]);
  }

  struct Row {
    std::string text;
    std::string expected;
  } strings[] = {
      {R"(["\u00e9"])", "\xc3\xa9"},
      {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
      {R"(["\u0041\u0000\/\"\\\b\f\n\r\t"])", "A\0/\"\\\b\f\n\r\t"s},
      {R"(["\u20AC"])", "\xe2\x82\xac"},
      // Bytes are taken as they are: the two bytes of é stay two bytes, and bytes
      // that are not UTF-8 pass through.
      {"[\"\xc3\xa9\xff\x80\"]", "\xc3\xa9\xff\x80"},
  };
  for (const auto& row : strings) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(readJson(row.text).asArray().at(0).asString(), row.expected);
  }
}

TEST(JsonTest, ReadsNumbersBeyondTheDoubleRangeAsTheirText) {
  const std::string hundreds_of_digits = "1" + std::string(400, '0');
  const std::string largest_exact =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853"
      "87605895586327668781715404589535143824642343213268894641827684675467035375169860"
      "49910576551282076245490090389328944075868508455133942304583236903222948165808559"
      "332123348274797826204144723168738177180919299881250404026184124858368";
  struct Row {
    std::string text;
    JsonValue expected;
  } rows[] = {
      {"[1e400]", JsonValue::array({num("1e400")})},
      {"[-1e400]", JsonValue::array({num("-1e400")})},
      {"[" + hundreds_of_digits + ".5]", JsonValue::array({num(hundreds_of_digits + ".5")})},
      {"[" + largest_exact + "]", JsonValue::array({num(largest_exact)})},
      // Strings that hold digits, minus signs and quotes are left alone, and the
      // ordinary numbers around a large one keep their texts.
      {R"({"1e400":[-1E+999,"-5 \"7\" 1e400\\",0.5],"k\\":12e-1,"z":2e308})",
       JsonValue::object({{"1e400", JsonValue::array({num("-1E+999"), str("-5 \"7\" 1e400\\"),
                                                      num("0.5")})},
                          {"k\\", num("12e-1")},
                          {"z", num("2e308")}})},
      {"[1e400, 7 ,\n-0]", JsonValue::array({num("1e400"), num("7"), num("-0")})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(readJson(row.text), row.expected);
  }
  EXPECT_EQ(readJson("[1e400]").asArray()[0].asNumber().toDouble(), HUGE_VAL);
  EXPECT_EQ(readJson("[-1e400]").asArray()[0].asNumber().toDouble(), -HUGE_VAL);
  EXPECT_EQ(readJson("[" + largest_exact + "]").asArray()[0].asNumber().toDouble(), DBL_MAX);

  // A large number changes neither where a failure is found nor its message.
  struct Failure {
    std::string text;
    const char* message;
  } failures[] = {
      {"[1e400,]", "Invalid JSON at offset 7: Invalid value."},
      {"[1e400 1]", "Invalid JSON at offset 7: Missing a comma or ']' after an array element."},
      {"[1e400", "Invalid JSON at offset 6: Missing a comma or ']' after an array element."},
      {"[1e400-1]", "Invalid JSON at offset 6: Missing a comma or ']' after an array element."},
      {"[1e400,01]", "Invalid JSON at offset 8: Missing a comma or ']' after an array element."},
      {"[1e400] x", "Invalid JSON at offset 8: other text after the end of the value"},
      {"[\"1e400\",1e400,\"x]", "Invalid JSON at offset 18: Missing a closing quotation mark "
                                "in string."},
      {"[1e400,1.]", "Invalid JSON at offset 9: Miss fraction part in number."},
      {"[1e400,-]", "Invalid JSON at offset 8: Invalid value."},
      {"[1e400,1e+]", "Invalid JSON at offset 10: Miss exponent in number."},
      {std::string(1001, '[') + "1e400", "JSON nesting deeper than 1000 levels"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.text);
    try {
      readJson(failure.text);
      ADD_FAILURE() << "read";
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), failure.message);
    }
  }
}

TEST(JsonTest, RefusesWhatIsNotOneStrictObjectOrArray) {
  // The s suffix keeps the zero bytes. Without it "[1]\0" would be just "[1]", which is valid, and
  // its row would fail.
  const std::string rows[] = {
      "",          " [1]",         "\n{}",       "5",          "\"x\"",     "true",
      "null",      "[1]x",         "[1] [2]",    "[1]\0"s,     "[1] \0 "s,  "[1,]",
      "{\"a\"}",   "{a:1}",        "[01]",       "[1.]",       "[.5]",      "['x']",
      "[\"\x01\"]", "[\"\\ud800\"]", "[\"\\x\"]", "[1",         "[NaN]",     "[Infinity]",
      "{\"a\":1,}", "[-]",          "[+1]",       "[1e]",       "[\"a\0\"]"s, "{\"a\":1}}",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    EXPECT_THROW(readJson(text), JsonError);
  }
  try {
    // Offsets count from 0: the bracket is 0, the digit 1, the comma 2, and the "]" found in place
    // of a value is 3.
    readJson("[1,]");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "Invalid JSON at offset 3: Invalid value.");
  }
  try {
    // The object ends at offset 6 and the blank at 7 is allowed, so the failure points at the x.
    readJson("{\"a\":1} x");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "Invalid JSON at offset 8: other text after the end of the value");
  }
}

TEST(JsonTest, RoundsNumbersHalfToEvenOnTheirDecimalValue) {
  // Halves go to the even neighbour on both sides of zero: -2.5 gives -2 and -3.5 gives -4. A
  // result of zero has no sign, so -0.5 gives "0". The whole column goes by value and not
  // spelling: 1.2e1 is 12 and whole, while 125e-1 is 12.5 and not.
  struct Row {
    const char* text;
    const char* rounded;
    bool whole;
  } rows[] = {
      {"10.5", "10", false},
      {"11.5", "12", false},
      {"12", "12", true},
      {"12.0", "12", true},
      {"1.2e1", "12", true},
      {"-2.5", "-2", false},
      {"-3.5", "-4", false},
      {"1e3", "1000", true},
      {"1E+2", "100", true},
      {"0.5e1", "5", true},
      {"2.5e-1", "0", false},
      {"0.5", "0", false},
      {"1.5", "2", false},
      {"0.51", "1", false},
      {"-0.5", "0", false},
      {"-0", "0", true},
      {"0.05", "0", false},
      {"9.5", "10", false},
      {"99.5", "100", false},
      {"-99.6", "-100", false},
      // Exactly on the decimal digits: as doubles these would be 2.5 and 11.5.
      {"2.50000000000000000000001", "3", false},
      {"11.49999999999999999999", "11", false},
      {"125e-1", "12", false},
      {"12345678901234567890123456789.5", "12345678901234567890123456790", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    JsonNumber n = JsonNumber::fromText(row.text);
    EXPECT_EQ(n.roundedIntegerText(), row.rounded);
    EXPECT_EQ(n.isWhole(), row.whole);
  }
  EXPECT_EQ(JsonNumber::fromText("11.5").roundedInteger(), 12);
  EXPECT_EQ(JsonNumber::fromText("-2.5").roundedInteger(), -2);
  // Both ends of the long long range convert exactly, and one past the upper end raises JsonError
  // instead of wrapping round.
  EXPECT_EQ(JsonNumber::fromText("9223372036854775807").roundedInteger(),
            std::numeric_limits<long long>::max());
  EXPECT_EQ(JsonNumber::fromText("-9223372036854775808").roundedInteger(),
            std::numeric_limits<long long>::min());
  EXPECT_THROW(JsonNumber::fromText("9223372036854775808").roundedInteger(), JsonError);
  // A huge positive exponent is refused, not expanded into thousands of digits; a huge negative
  // one simply rounds to 0.
  EXPECT_THROW(JsonNumber::fromText("1e5000").roundedIntegerText(), JsonError);
  EXPECT_EQ(JsonNumber::fromText("1e-5000").roundedIntegerText(), "0");
}

TEST(JsonTest, ConvertsNumbersToTheNearestDouble) {
  struct Row {
    const char* text;
    double expected;
  } rows[] = {
      {"0.1", 0.1},
      {"1.5", 1.5},
      {"-2.5e-3", -0.0025},
      {"10000000000000000000", 1e19},
      // Halfway between two doubles: the even one.
      {"9007199254740993", 9007199254740992.0},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The comparison is exact. 9007199254740993 is 2^53 + 1, midway between the doubles 2^53 and
    // 2^53 + 2, and goes to 2^53. Values too large become infinity and raise nothing.
    EXPECT_EQ(JsonNumber::fromText(row.text).toDouble(), row.expected);
  }
  double tiny = JsonNumber::fromText("-1e-400").toDouble();
  // Negative zero also equals 0, so the sign has to be checked by itself.
  EXPECT_TRUE(tiny == 0 && std::signbit(tiny));

  for (const char* bad : {"", "01", "1.", "+1", "1e", "-", "NaN", " 1", "1 ", "0x10", "1e+"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(JsonNumber::fromText(bad), JsonError);
  }
  EXPECT_THROW(JsonValue::number(std::numeric_limits<double>::infinity()), JsonError);
  EXPECT_THROW(JsonValue::number(std::nan("")), JsonError);
  // Equality goes by value and not by text: 0.3e1 is 3, while 31e-1 is 3.1 and differs.
  EXPECT_EQ(JsonNumber::fromText("3"), JsonNumber::fromText("0.3e1"));
  EXPECT_EQ(JsonNumber::fromText("0"), JsonNumber::fromDouble(-0.0));
  EXPECT_FALSE(JsonNumber::fromText("3") == JsonNumber::fromText("31e-1"));
}

TEST(JsonTest, NestingIsBoundedInBothDirections) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string at_limit = nestedText(kJsonMaxDepth, objects);
    EXPECT_EQ(readJson(at_limit), nested(kJsonMaxDepth, objects));
    EXPECT_EQ(writeJson(nested(kJsonMaxDepth, objects)), at_limit);

    // The first depth fixes the exact bound, and the second shows that far deeper text ends in the
    // same ordinary failure.
    for (size_t depth : {kJsonMaxDepth + 1, size_t{100000}}) {
      try {
        readJson(nestedText(depth, objects));
        ADD_FAILURE() << "read " << depth;
      } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "JSON nesting deeper than 1000 levels");
      }
    }
    try {
      // A value may be built deeper than the limit; the bound applies when it is written.
      writeJson(nested(kJsonMaxDepth + 1, objects));
      ADD_FAILURE() << "wrote";
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), "JSON nesting deeper than 1000 levels");
    }
  }
  // A scalar written in strict form is wrapped in one array, the deepest
  // array that still fits may not be.
  EXPECT_EQ(writeJson(JsonValue::integer(1)), "[1]");
}

// Random values of every kind, with names that repeat and strings of any bytes.
class ValueGenerator {
 public:
  explicit ValueGenerator(unsigned seed) : random_(seed) {}

  // An array or an object of up to four values nested up to depth levels.
  JsonValue container(int depth) {
    if (pick(2) == 0) {
      JsonArray elements;
      // pick(5) gives 0 to 4, so empty containers occur. Each child gets one level less.
      for (int i = pick(5); i > 0; --i) elements.push_back(value(depth - 1));
      return JsonValue::array(std::move(elements));
    }
    // With so few names, members of one object often share a name, which must survive the round
    // trip.
    static const char* names[] = {"a", "b", "", "\xc3\xa9", "q\"\\\n"};
    JsonObject members;
    for (int i = pick(5); i > 0; --i) {
      members.push_back({names[pick(std::size(names))], value(depth - 1)});
    }
    return JsonValue::object(std::move(members));
  }

  JsonValue value(int depth) {
    // At depth 0 only scalars are left, which ends the recursion: container(6) nests at most six
    // containers.
    if (depth > 0 && pick(2) == 0) return container(depth);
    switch (pick(5)) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(pick(2) == 1);
      case 2: return number();
      case 3: return str(bytes());
      // The generator gives 0 to 2^32 - 1, so this covers -2^31 to 2^31 - 1.
      default: return JsonValue::integer(static_cast<long long>(random_()) - (1LL << 31));
    }
  }

 private:
  // n must not be 0; the result lies between 0 and n - 1.
  int pick(size_t n) { return static_cast<int>(random_() % n); }

  JsonValue number() {
    static const char* texts[] = {"1.50", "-0", "2.5E-3", "1e300", "0.000001", "-12e2"};
    // About one number in three starts from a text, some spelled otherwise than the writer would:
    // -12e2 is written -1200.
    if (pick(3) == 0) return num(texts[pick(std::size(texts))]);
    double d;
    do {
      // Two 32-bit draws fill all 64 bits of the double, so extreme magnitudes come up too.
      // Infinities and NaN are drawn again, because JsonValue::number refuses them.
      uint64_t bits = (uint64_t{random_()} << 32) | random_();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    return JsonValue::number(d);
  }

  std::string bytes() {
    std::string s;
    // Zero bytes and bytes that are not valid UTF-8 are included, since strings must come back
    // byte for byte.
    for (int i = pick(9); i > 0; --i) s.push_back(static_cast<char>(pick(256)));
    return s;
  }

  std::mt19937 random_;
};

TEST(JsonTest, GeneratedValuesRoundTrip) {
  // The fixed seed lets a failing value be produced again; changing the order or number of draws
  // changes the values after it.
  ValueGenerator generator(20240611);
  for (int i = 0; i < 300; ++i) {
    // Always a container: writeJson would wrap a bare scalar in an array, and the value read back
    // would not equal v.
    JsonValue v = generator.container(6);
    std::string text = writeJson(v);
    SCOPED_TRACE(text);
    JsonValue back = readJson(text);
    EXPECT_EQ(back, v);
    // Needed besides the check by value, which would miss a spelling that changes on the second
    // write.
    EXPECT_EQ(writeJson(back), text);
  }
  // The largest double is written with all its digits and reads back.
  JsonValue largest = JsonValue::array({JsonValue::number(DBL_MAX), JsonValue::number(-DBL_MAX)});
  std::string text = writeJson(largest);
  // No point and no exponent may appear: DBL_MAX is whole and has 309 digits.
  EXPECT_EQ(text.find_first_of(".e"), std::string::npos);
  EXPECT_EQ(readJson(text), largest);
  EXPECT_EQ(readJson(text).asArray()[0].asNumber().toDouble(), DBL_MAX);
}

}  // namespace
}  // namespace brassvane
