/*
 * Checks which groups a POSIX-style pattern yields for each match, through the one-call
 * matchRegexGroups and through a CompiledRegex used again. Both must return the same list, with
 * one inner list per match. Bad patterns must fail with a message naming the pattern, and one
 * compiled object must serve several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/errors.h"
#include "core/regex.h"

namespace brassvane {
namespace {

using Matches = std::vector<std::vector<std::string>>;

TEST(RegexTest, MatchGroups) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes in the text, and "\xe9" "d" is split so that the escape does
  // not take in the d. For "(x*)" on "axb" the matches are "" before a, then "x", "" before b and
  // "" at the end.
  struct Row {
    std::string pattern;
    std::string text;
    Matches expected;
  } rows[] = {
      {"a(b)?c", "ac abc", {{""}, {"b"}}},
      {"a(b)?c", "xyz", {}},
      {"([0-9]+):1", "var worthless = {12:15, 7:1, 33:10}", {{"12"}, {"7"}, {"33"}}},
      // Leftmost-longest, also across alternatives.
      {"(a|ab)(c|bcd)", "abcd", {{"a", "bcd"}}},
      {"(x+)(x*)", "xxx", {{"xxx", ""}}},
      // Newline-sensitive.
      {"^([a-z]+)$", "one\ntwo\n3\nfour", {{"one"}, {"two"}, {"four"}}},
      {"a(.*)b", "a1b\na2b", {{"1"}, {"2"}}},
      {"a([^x]*)b", "a\nb", {}},
      // Empty matches: one per position, the search always moves on.
      {"(x*)", "axb", {{""}, {"x"}, {""}, {""}}},
      {"()", "ab", {{""}, {""}, {""}}},
      {"(^)", "a\nb", {{""}, {""}}},
      // The search goes on past zero bytes; bytes above 127 are ordinary characters.
      // (The C library's "." never matches a zero byte; a negated bracket does.)
      {"b(.)d", "b\0d bxd b\xe9" "d"s, {{"x"}, {"\xe9"}}},
      {"a([^ ]+)", "xa\0b c"s, {{"\0b"s}}},
      {"(PHPSESSID=([0-9a-z]+))", "PHPSESSID=ab; PHPSESSID=cd",
       {{"PHPSESSID=ab", "ab"}, {"PHPSESSID=cd", "cd"}}},
      // The player link: "\?" is a literal question mark.
      {"<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">",
       "x <a target=mainpane href=\"showplayer.php?who=1234\">Orvel</a>", {{"1234"}}},
      {"no groups", "no groups, no groups", {{}, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(matchRegexGroups(row.pattern, row.text), row.expected);
    EXPECT_EQ(CompiledRegex(row.pattern).matchAll(row.text), row.expected);
  }
}

TEST(RegexTest, BadPatternFailsClearly) {
  for (const std::string pattern : {"a(b", "[z-a]", "*("}) {
    SCOPED_TRACE(pattern);
    try {
      matchRegexGroups(pattern, "text");
      ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
      // rfind with start 0 is a prefix test, so the reason after the colon may vary.
      EXPECT_EQ(e.message().rfind("Invalid regular expression " + pattern + ": ", 0), 0u)
          << e.message();
    }
  }
}

TEST(RegexTest, OneCompiledPatternServesManyThreads) {
  static const CompiledRegex kPattern("([a-z]+)-([0-9]+)");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "name-" + std::to_string(i) + " ";
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto a = kPattern.matchAll(text);
        auto b = matchRegexGroups("([a-z]+)-([0-9]+)", text);
        // The size is tested first, so a[199] exists when it is read.
        if (a.size() == 200 && a == b && a[199] == std::vector<std::string>{"name", "199"}) ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final: 4 threads times 20 rounds is 80.
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace brassvane
