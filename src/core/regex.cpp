#include "core/regex.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/errors.h"

namespace brassvane {

CompiledRegex::CompiledRegex(const std::string& pattern) : pattern_(pattern) {
  int rc = regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_NEWLINE);
  if (rc != 0) {
    char reason[256];
    regerror(rc, &regex_, reason, sizeof reason);
    // regex_ holds nothing to free after a failed regcomp.
    throw InternalError("Invalid regular expression " + pattern + ": " + reason);
  }
}

CompiledRegex::~CompiledRegex() { regfree(&regex_); }

std::vector<std::vector<std::string>> CompiledRegex::matchAll(std::string_view text) const {
  std::vector<std::vector<std::string>> matches;
  // The matcher's offsets are ints.
  if (text.size() > static_cast<size_t>(std::numeric_limits<regoff_t>::max())) {
    throw InternalError("Text too long for regular expression " + pattern_);
  }
  const size_t groups = regex_.re_nsub;
  std::vector<regmatch_t> found(groups + 1);
  size_t start = 0;
  while (start <= text.size()) {
    // REG_STARTEND: search text[start, size) without a terminating zero; the
    // bytes before `start` still decide whether "^" matches there.
    found[0].rm_so = static_cast<regoff_t>(start);
    found[0].rm_eo = static_cast<regoff_t>(text.size());
    if (regexec(&regex_, text.data(), found.size(), found.data(), REG_STARTEND) != 0) break;
    std::vector<std::string> match;
    match.reserve(groups);
    for (size_t g = 1; g <= groups; ++g) {
      if (found[g].rm_so < 0) {
        match.emplace_back();
      } else {
        match.emplace_back(text.substr(found[g].rm_so, found[g].rm_eo - found[g].rm_so));
      }
    }
    matches.push_back(std::move(match));
    size_t so = static_cast<size_t>(found[0].rm_so);
    size_t eo = static_cast<size_t>(found[0].rm_eo);
    start = eo > so ? eo : eo + 1;
  }
  return matches;
}

std::vector<std::vector<std::string>> matchRegexGroups(const std::string& pattern,
                                                       std::string_view text) {
  // The program uses a handful of fixed patterns; the bound only guards against a
  // caller that builds patterns from data.
  constexpr size_t kMaxCached = 64;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const CompiledRegex>> cache;  // Guarded by mu.
  std::shared_ptr<const CompiledRegex> compiled;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(pattern);
    if (it != cache.end()) compiled = it->second;
  }
  if (!compiled) {
    compiled = std::make_shared<const CompiledRegex>(pattern);
    std::lock_guard lock(mu);
    if (cache.size() >= kMaxCached) cache.clear();
    cache.emplace(pattern, compiled);
  }
  return compiled->matchAll(text);
}

}  // namespace brassvane
