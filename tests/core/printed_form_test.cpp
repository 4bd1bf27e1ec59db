/*
 * Checks the text form of values in both directions: printedForm, printedText and printedTime
 * write it, readValueMaybe reads it back or gives an empty optional. Tables of exact texts come
 * first, for numbers, strings, containers, optional values, URIs and times, with the refused
 * spellings beside the accepted ones. The RoundTrip fixture then generates random values, prints
 * them and expects reading to return an equal value. Strings are treated as bytes throughout, so
 * one printed character never stands for more than one byte.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/printed_form.h"

namespace brassvane {
namespace {

using std::chrono::system_clock;
using namespace std::string_literals;

// White space may come before the number, but after it only a single newline is allowed: "18481\n"
// reads, while a trailing space, a second newline or "\r\n" is refused. A minus sign is accepted,
// a plus sign is not, and parentheses may surround the value with spaces inside them.
TEST(PrintedFormReadTest, WholeNumberAndWhatMayFollowIt) {
  struct Row {
    std::string text;
    std::optional<long long> expected;
  } rows[] = {
      {"18481", 18481},
      {"18481\n", 18481},
      {"  18481", 18481},
      {"\t\r\n18481", 18481},
      {"-5", -5},
      {"(-5)", -5},
      {"( 7 )\n", 7},
      {"007", 7},
      {"18481 ", std::nullopt},
      {"18481\n\n", std::nullopt},
      {"18481\r\n", std::nullopt},
      {"18481x", std::nullopt},
      {"18481 18481", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-", std::nullopt},
      {"--5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"\"5\"", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // Does not fit: refused, never wrapped.
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("text: " + printedText(row.text));
    EXPECT_EQ(readValueMaybe<long long>(row.text), row.expected);
  }
  EXPECT_EQ(readValueMaybe<int>("18481\n"), 18481);
  // 4294967296 is 2 to the power 32. It fits a long long but not an int, so the range check has to
  // follow the requested type; cutting it down to 32 bits would give 0.
  EXPECT_EQ(readValueMaybe<int>("4294967296"), std::nullopt);
}

// The message carries the input in its printed form, so quotes, backslashes, newlines and high
// bytes appear escaped. Octal 351 is decimal 233, hence the \233 in the last row.
TEST(PrintedFormReadTest, ReadEFailsWithTheTextInItsMessage) {
  EXPECT_EQ(read_e(" 42\n"), 42);
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"12a", "read_e error: for type Maybe Int: (\"12a\",Nothing)"},
      {"", "read_e error: for type Maybe Int: (\"\",Nothing)"},
      {"x\"\\\n\351", "read_e error: for type Maybe Int: (\"x\\\"\\\\\\n\\233\",Nothing)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    try {
      read_e(row.text);
      ADD_FAILURE() << "read_e did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// Texts in both directions: the written form, and that form read back.
TEST(PrintedFormTextTest, EscapesBothWays) {
  struct Row {
    std::string text;
    std::string printed;
  } rows[] = {
      {"a\"b\\\n", R"("a\"b\\\n")"},
      {"\351", R"("\233")"},
      {"\3511", R"("\233\&1")"},
      {"\351\351", R"("\233\233")"},
      {"\351a", R"("\233a")"},
      {"\016H", R"("\SO\&H")"},
      {"\016I", R"("\SOI")"},
      {"\001", R"("\SOH")"},
      {"\001H", R"("\SOHH")"},
      {"\0161", R"("\SO1")"},
      {"\0"s, R"("\NUL")"},
      {"\0\0"s, R"("\NUL\NUL")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"\x1b[0m\x1f\x10", R"("\ESC[0m\US\DLE")"},
      {"\x7f", R"("\DEL")"},
      {"\xff\x80", R"("\255\128")"},
      {"it's ~ok~", R"("it's ~ok~")"},
      {"", R"("")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("printed: " + row.printed);
    EXPECT_EQ(printedText(row.text), row.printed);
    EXPECT_EQ(readValueMaybe<std::string>(row.printed), row.text);
  }
}

TEST(PrintedFormTextTest, OtherEscapesAndBadTexts) {
  // Spellings that are read but that the writer does not produce. In the first row \x41 and \o101
  // are both A, \^A is byte 1, \BEL is the bell and \SP a space. Numbers above 255 are refused,
  // such as \256, \x100 and \2330, whose digits are all taken as one number.
  struct Row {
    std::string printed;
    std::optional<std::string> text;
  } rows[] = {
      {R"("\x41\o101\^A\BEL\SP\'")", "AA\001\a '"},
      {"\"caf\303\251\"", "caf\303\251"},  // Raw bytes stand for themselves.
      {"\"a\\  \n \\b\"", "ab"},           // A gap.
      {R"("\256")", std::nullopt},         // One character is one byte.
      {R"("\2330")", std::nullopt},
      {R"("\x100")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\SX")", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"("abc\")", std::nullopt},
      {R"("\)", std::nullopt},
      {R"("\x")", std::nullopt},
      {R"("a" )", std::nullopt},
      {" \"a\"\n", "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("printed: " + row.printed);
    EXPECT_EQ(readValueMaybe<std::string>(row.printed), row.text);
  }
}

TEST(PrintedFormTest, WrittenForms) {
  using Map = std::map<std::string, std::string>;
  // A negative number gets parentheses only as the argument of Just: [-5] and (-1,"x") stay bare,
  // while an optional -5 is Just (-5). Nested optionals and maps are wrapped in the same way,
  // lists are not. Maps come out in byte order, so Z precedes z and byte 233 comes last. A URI's
  // password is written as three dots unless it is empty.
  struct Row {
    std::string written;
    std::string expected;
  } rows[] = {
      {printedForm(std::vector<std::string>{}), "[]"},
      {printedForm(std::vector<std::string>{"a", "b"}), R"(["a","b"])"},
      {printedForm(std::vector<long long>{-5}), "[-5]"},
      {printedForm(std::pair<long long, std::string>(-1, "x")), R"((-1,"x"))"},
      {printedForm(std::make_tuple("a"s, 1LL, std::vector<int>{2})), R"(("a",1,[2]))"},
      {printedForm(Map{{"b", "2"}, {"a", "1"}}), R"(fromList [("a","1"),("b","2")])"},
      {printedForm(Map{{"\xe9", "x"}, {"z", "y"}, {"Z", "w"}}),
       R"(fromList [("Z","w"),("z","y"),("\233","x")])"},
      {printedForm(Map{}), "fromList []"},
      {printedForm(std::optional<long long>()), "Nothing"},
      {printedForm(std::optional<long long>(5)), "Just 5"},
      {printedForm(std::optional<long long>(-5)), "Just (-5)"},
      {printedForm(std::optional<std::string>("a b")), R"(Just "a b")"},
      {printedForm(std::optional<std::vector<std::string>>({{"x \" y"}})), R"(Just ["x \" y"])"},
      {printedForm(std::optional<std::optional<int>>(std::optional<int>(3))), "Just (Just 3)"},
      {printedForm(std::optional<Map>(Map{})), "Just (fromList [])"},
      {printedForm(*WholeNumber::fromText("-00123456789012345678901234567890")),
       "-123456789012345678901234567890"},
      {printedForm(std::optional<WholeNumber>(WholeNumber(-3))), "Just (-3)"},
      {printedForm(uriFromString("http://u:secret@h:8/p?q=1#f")), "http://u:...@h:8/p?q=1#f"},
      {printedForm(uriFromString("http://u:@h/p")), "http://u:@h/p"},
      {printedForm(uriFromString("http://u@h/p")), "http://u@h/p"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.expected);
}

TEST(PrintedFormReadTest, Shapes) {
  using Map = std::map<std::string, std::string>;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Spaces and tabs are fine around the elements and commas, yet the rule for the end of the text
  // still holds: the same kind of list followed by a space is refused, followed by a newline it is
  // read.
  EXPECT_EQ(readValueMaybe<std::vector<std::string>>("[\"a\", \"b\" ,\t\"c\"]\n"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(readValueMaybe<std::vector<std::string>>("[\"a\", \"b\"] "), std::nullopt);
  EXPECT_EQ(readValueMaybe<std::vector<std::string>>("[\"a\",]"), std::nullopt);
  EXPECT_EQ(readValueMaybe<std::vector<std::string>>("[\"a\" \"b\"]"), std::nullopt);
  EXPECT_EQ(readValueMaybe<std::vector<std::string>>("['a']"), std::nullopt);
  EXPECT_EQ(readValueMaybe<std::vector<int>>(" [ ] "), std::nullopt);
  EXPECT_EQ(readValueMaybe<std::vector<int>>(" [ ]\n"), std::vector<int>{});
  EXPECT_EQ(readValueMaybe<std::vector<int>>("[1,\"2\"]"), std::nullopt);
  EXPECT_EQ(readValueMaybe<Pairs>(R"([("a","b"), ( "c" , "d" )])"),
            (Pairs{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(readValueMaybe<Pairs>(R"([("a","b","c")])"), std::nullopt);
  EXPECT_EQ((readValueMaybe<std::tuple<int, std::string, int>>("(1,\"x\",-2)")),
            std::make_tuple(1, "x"s, -2));
  EXPECT_EQ((readValueMaybe<std::tuple<int, std::string, int>>("(1,\"x\")")), std::nullopt);

  // Maps: the written form, any order, white space; a later key replaces an earlier.
  EXPECT_EQ(readValueMaybe<Map>("fromList [(\"b\",\"2\"),(\"a\",\"1\")]\n"),
            (Map{{"a", "1"}, {"b", "2"}}));
  // No space is needed between fromList and the bracket, since the bracket itself ends the word.
  // In fromListx the word goes on, so it is refused.
  EXPECT_EQ(readValueMaybe<Map>(" fromList[ (\"a\",\"1\") , (\"a\",\"3\")]"), (Map{{"a", "3"}}));
  EXPECT_EQ(readValueMaybe<Map>("(fromList [])"), Map{});
  EXPECT_EQ(readValueMaybe<Map>("fromList"), std::nullopt);
  EXPECT_EQ(readValueMaybe<Map>("fromListx []"), std::nullopt);
  EXPECT_EQ(readValueMaybe<Map>("[(\"a\",\"1\")]"), std::nullopt);
  EXPECT_EQ(readValueMaybe<Map>("fromList [(\"a\",1)]"), std::nullopt);

  // Optional values: Just takes a simple value or one in parentheses.
  using OptInt = std::optional<long long>;
  // Two layers of optional: the outer one says whether the text could be read, the inner one is
  // the value. "Nothing" therefore expects a present outer with an empty inner, and "Just -5"
  // expects an empty outer because the negative number lacks its parentheses.
  struct Row {
    std::string text;
    std::optional<OptInt> expected;
  } rows[] = {
      {"Nothing", OptInt()},      {" Nothing\n", OptInt()},  {"Just 5", OptInt(5)},
      {"Just(5)", OptInt(5)},     {"Just (-5)", OptInt(-5)}, {"(Just  ( -5 ))", OptInt(-5)},
      {"Just -5", std::nullopt},  {"Just5", std::nullopt},   {"Justx 5", std::nullopt},
      {"Just", std::nullopt},     {"Nothingx", std::nullopt}, {"Just Nothing", std::nullopt},
      {"nothing", std::nullopt},  {"5", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(readValueMaybe<OptInt>(row.text), row.expected);
  }
  using OptOpt = std::optional<std::optional<int>>;
  // Three layers are involved here, so they are opened one at a time. A plain comparison with
  // nullopt could not tell a failed read from a value that is empty further in.
  auto just_nothing = readValueMaybe<OptOpt>("Just Nothing");
  ASSERT_TRUE(just_nothing.has_value() && just_nothing->has_value());
  EXPECT_FALSE(just_nothing->value().has_value());
  auto just_just = readValueMaybe<OptOpt>("Just (Just 1)");
  ASSERT_TRUE(just_just.has_value() && just_just->has_value());
  EXPECT_EQ(just_just->value(), 1);
  EXPECT_EQ(readValueMaybe<OptOpt>("Just Just 1"), std::nullopt);

  // Numbers beyond 64 bits.
  EXPECT_EQ(readValueMaybe<WholeNumber>("  -000123456789012345678901234567890\n"),
            WholeNumber::fromText("-123456789012345678901234567890"));
  // Minus zero must read as equal to plain zero, and the 23-digit number must keep all its digits
  // inside a list.
  EXPECT_EQ(readValueMaybe<std::vector<WholeNumber>>("[99999999999999999999999,-0]"),
            (std::vector<WholeNumber>{*WholeNumber::fromText("99999999999999999999999"),
                                      WholeNumber(0)}));
  EXPECT_EQ(readValueMaybe<WholeNumber>("1 2"), std::nullopt);

  // URIs stand alone, without quotes.
  EXPECT_EQ(readValueMaybe<Uri>(" http://h/p.php?a=1\n"), uriFromString("http://h/p.php?a=1"));
  // A space inside the text ends the URI and leaves an x behind, so the whole read is refused.
  // Empty text is not accepted as an empty URI.
  EXPECT_EQ(readValueMaybe<Uri>("http://h/ x"), std::nullopt);
  EXPECT_EQ(readValueMaybe<Uri>(""), std::nullopt);
}

// A parser that calls itself for each bracket could run out of stack on hostile depth, so 100000
// open brackets must end in an ordinary refusal. Any limit on depth still has to leave room for
// 200 parentheses around a number.
TEST(PrintedFormReadTest, NestingIsBounded) {
  std::string deep(100000, '[');
  EXPECT_EQ(readValueMaybe<std::vector<int>>(deep), std::nullopt);
  std::string ok = std::string(200, '(') + "5" + std::string(200, ')');
  EXPECT_EQ(readValueMaybe<int>(ok), 5);
}

// Builds a time from its calendar parts without checking their ranges, so callers pass valid ones.
// The fraction is added to the whole second even before 1970: 23:59:59 on 1969-12-31 plus 250 ms
// lies 750 ms before the epoch.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) +
         duration_cast<system_clock::duration>(frac);
}

TEST(PrintedFormTimeTest, WrittenAndRead) {
  using namespace std::chrono;
  // Trailing zeros of the fraction are dropped, and with no fraction the point goes too: 120
  // microseconds print as .00012. The 1969 row needs its seconds rounded down rather than towards
  // zero, otherwise -0.75 s would not split into second 59 and .25.
  struct Row {
    system_clock::time_point t;
    std::string printed;
  } rows[] = {
      {utc(2026, 12, 19, 15, 55, 18, milliseconds(500)), "2026-12-19 15:55:18.5 UTC"},
      {utc(2026, 12, 19, 15, 55, 18), "2026-12-19 15:55:18 UTC"},
      {utc(2000, 2, 29, 0, 0, 0, microseconds(1)), "2000-02-29 00:00:00.000001 UTC"},
      {utc(2024, 1, 2, 3, 4, 5, microseconds(120)), "2024-01-02 03:04:05.00012 UTC"},
      {utc(1969, 12, 31, 23, 59, 59, milliseconds(250)), "1969-12-31 23:59:59.25 UTC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printed);
    EXPECT_EQ(printedTime(row.t), row.printed);
    EXPECT_EQ(readValueMaybe<system_clock::time_point>(row.printed), row.t);
  }
  // Finer than the microsecond: dropped when writing, kept when reading.
  EXPECT_EQ(printedTime(utc(2024, 1, 2, 3, 4, 5, nanoseconds(1999))),
            "2024-01-02 03:04:05.000001 UTC");
  // This is one nanosecond before the epoch. Rounding towards zero would print the first moment of
  // 1970 instead.
  EXPECT_EQ(printedTime(utc(1969, 12, 31, 23, 59, 59, nanoseconds(999'999'999))),
            "1969-12-31 23:59:59.999999 UTC");
  // Twelve digits count picoseconds: 1999999 of them are 1999.999 ns, of which 1999 whole
  // nanoseconds are kept.
  EXPECT_EQ(readValueMaybe<system_clock::time_point>("2024-01-02 03:04:05.000001999999 UTC"),
            utc(2024, 1, 2, 3, 4, 5, nanoseconds(1999)));
  using Stamp = std::pair<std::string, system_clock::time_point>;
  Stamp stamp{"x", utc(2026, 12, 19, 15, 55, 18, milliseconds(500))};
  EXPECT_EQ(printedForm(stamp), R"(("x",2026-12-19 15:55:18.5 UTC))");
  // Inside a pair, white space may stand between the time and the closing parenthesis, although a
  // time on its own refuses a trailing space.
  EXPECT_EQ(readValueMaybe<Stamp>(" (\"x\", 2026-12-19 15:55:18.5 UTC )\n"), stamp);
  EXPECT_EQ(readValueMaybe<Stamp>("failed"), std::nullopt);
  EXPECT_EQ(printedForm(std::optional<system_clock::time_point>(stamp.second)),
            "Just (2026-12-19 15:55:18.5 UTC)");

  // A fraction may have up to twelve digits and a thirteenth is refused, even when it is a zero.
  // Fields need their full width, so day 9 without its leading zero fails, and dates that do not
  // exist, such as February 30, are refused instead of being carried into March.
  struct Read {
    std::string text;
    std::optional<system_clock::time_point> expected;
  } reads[] = {
      {"2026-12-19 15:55:18.500000000000 UTC", stamp.second},
      {"2026-12-19 15:55:18.5000000000000 UTC", std::nullopt},
      {"2026-12-19 15:55:18. UTC", std::nullopt},
      {"2026-12-19 15:55:18.5", std::nullopt},
      {"2026-12-19 15:55:18.5 GMT", std::nullopt},
      {"2026-12-19 15:55:18.5 UTCX", std::nullopt},
      {"2026-12-19T15:55:18 UTC", std::nullopt},
      {"2026-02-30 00:00:00 UTC", std::nullopt},
      {"2026-12-19 24:00:00 UTC", std::nullopt},
      {"2026-12-19 23:60:00 UTC", std::nullopt},
      {"2026-12-9 23:00:00 UTC", std::nullopt},
      {"9999-12-31 23:59:59 UTC", std::nullopt},  // Beyond the clock's range.
      {"2026-12-19 15:55:18.5 UTC ", std::nullopt},
  };
  for (const auto& row : reads) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(readValueMaybe<system_clock::time_point>(row.text), row.expected);
  }
}

// Writing then reading gives the value back, for generated values of every shape.
class RoundTrip : public ::testing::Test {
 protected:
  // The fixed seed makes each run generate the same values, so a failure can be repeated.
  std::mt19937_64 rng_{20261219};

  // Gives a number from 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest
  // size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text() {
    std::string s(below(12), '\0');
    // Favour the characters around escapes: digits, H, backslash, quote, high bytes.
    static const std::string kTricky = "0123456789H\\\"&\016\001\177 \n";
    // About one character in three comes from the tricky set, which makes clashes such as \016
    // followed by H likely even though a text has at most 11 bytes.
    for (char& c : s) {
      c = below(3) == 0 ? kTricky[below(kTricky.size())] : static_cast<char>(below(256));
    }
    return s;
  }
  // Mixes arbitrary 64-bit patterns with small values of both signs. INT64_MIN has its own case
  // because its magnitude does not fit a long long, which trips code that reads the digits first
  // and negates afterwards.
  long long number() {
    switch (below(4)) {
      case 0: return static_cast<long long>(rng_());
      case 1: return -static_cast<long long>(below(1000));
      case 2: return INT64_MIN;
      default: return static_cast<long long>(below(1000));
    }
  }
  // The first digit is never 0, and up to 39 more follow, so many of these numbers lie far beyond
  // 64 bits.
  WholeNumber whole() {
    std::string digits = below(2) ? "-" : "";
    digits += static_cast<char>('1' + below(9));
    for (size_t n = below(40); n > 0; --n) digits += static_cast<char>('0' + below(10));
    return *WholeNumber::fromText(digits);
  }
  // The printed text must read back to an equal value both as it is and with one newline added,
  // the only ending the reader lets pass.
  template <typename T>
  void check(const T& value) {
    std::string printed = printedForm(value);
    SCOPED_TRACE(printed);
    EXPECT_EQ(readValueMaybe<T>(printed), value);
    EXPECT_EQ(readValueMaybe<T>(printed + "\n"), value);
  }
};

TEST_F(RoundTrip, GeneratedValues) {
  using Item = std::pair<std::string, std::optional<long long>>;
  using Nested = std::vector<std::vector<std::optional<std::pair<WholeNumber, std::string>>>>;
  for (int round = 0; round < 300; ++round) {
    check(text());
    check(number());
    check(whole());
    std::vector<Item> items(below(5));
    for (auto& item : items) {
      item.first = text();
      if (below(2)) item.second = number();
    }
    check(items);
    Nested nested(below(4));
    for (auto& inner : nested) {
      inner.resize(below(4));
      for (auto& slot : inner) {
        // Two slots in three are filled, the others stay empty, so Nothing appears beside filled
        // values within one list.
        if (below(3)) slot = std::make_pair(whole(), text());
      }
    }
    check(nested);
    std::map<std::string, std::string> map;
    // Equal random keys overwrite each other, so the map may end up with fewer entries than were
    // drawn.
    for (size_t n = below(6); n > 0; --n) map[text()] = text();
    check(map);
    check(std::optional<std::map<std::string, std::string>>(map));
    // The outer optional is always present and only the inner one varies, so this yields either
    // Just Nothing or Just around a printed text.
    check(std::make_tuple(text(), number(), std::optional<std::optional<std::string>>(
                                                below(2) ? std::optional<std::string>(text())
                                                         : std::nullopt)));
    // The offset lies within 4 thousand million seconds of the epoch, about 126 years either way,
    // which a 64-bit nanosecond clock can hold. Whole microseconds are used because the printed
    // form drops anything finer, and the value would then not come back equal.
    auto t = system_clock::time_point(std::chrono::microseconds(
        static_cast<long long>(rng_() % 8'000'000'000'000'000ULL) - 4'000'000'000'000'000LL));
    check(t);
    check(std::pair<std::string, system_clock::time_point>(text(), t));
  }
}

}  // namespace
}  // namespace brassvane
