// Regular-expression capture with the C library's POSIX matcher: extended
// syntax, leftmost-longest, case-sensitive, newline-sensitive ("^" and "$" also
// match at line feeds; "." and "[^...]" never match one). Texts may hold zero bytes.
#pragma once

#include <regex.h>

#include <string>
#include <string_view>
#include <vector>

namespace brassvane {

// One compiled pattern. Immutable after construction, so one object (for
// example a function-local static) may serve every thread.
class CompiledRegex {
 public:
  // A pattern that does not compile fails with InternalError naming the pattern
  // and the matcher's reason.
  explicit CompiledRegex(const std::string& pattern);
  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // Every non-overlapping match from left to right, each as the texts of its
  // capture groups in order (without the whole match); a group that took no
  // part gives "". After a match of the empty text the search goes on one byte
  // further, so each position yields at most one empty match.
  std::vector<std::vector<std::string>> matchAll(std::string_view text) const;

 private:
  std::string pattern_;
  regex_t regex_;
};

// CompiledRegex(pattern).matchAll(text), with the compiled pattern kept in a
// small process-wide cache so that a fixed pattern is compiled once.
std::vector<std::vector<std::string>> matchRegexGroups(const std::string& pattern,
                                                       std::string_view text);

}  // namespace brassvane
