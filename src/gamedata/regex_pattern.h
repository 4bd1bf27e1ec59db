// A POSIX extended regular expression compiled once, with the group matcher the
// data-file parsers use.
#pragma once

#include <regex.h>

#include <string>
#include <string_view>
#include <vector>

namespace brassvane::gamedata {

class RegexPattern {
 public:
  // Compiles the pattern; a pattern that does not compile is an InternalError.
  explicit RegexPattern(const std::string& pattern);
  ~RegexPattern();
  RegexPattern(const RegexPattern&) = delete;
  RegexPattern& operator=(const RegexPattern&) = delete;

  // Every non-overlapping match, left to right, each as the texts of its capture
  // groups (a group that took no part gives the empty text).
  std::vector<std::vector<std::string>> allMatches(std::string_view text) const;
  // Whether the pattern matches anywhere in the text.
  bool matchesIn(std::string_view text) const;

 private:
  regex_t regex_;
  std::string pattern_;
};

}  // namespace brassvane::gamedata
