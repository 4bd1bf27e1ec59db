#include "gamedata/regex_pattern.h"

#include "core/errors.h"

namespace brassvane::gamedata {

RegexPattern::RegexPattern(const std::string& pattern) : pattern_(pattern) {
  int rc = regcomp(&regex_, pattern.c_str(), REG_EXTENDED);
  if (rc != 0) {
    char message[256];
    regerror(rc, &regex_, message, sizeof message);
    throw InternalError("bad regular expression " + pattern + ": " + message);
  }
}

RegexPattern::~RegexPattern() { regfree(&regex_); }

std::vector<std::vector<std::string>> RegexPattern::allMatches(std::string_view text) const {
  std::vector<std::vector<std::string>> out;
  const size_t groups = regex_.re_nsub;
  std::vector<regmatch_t> match(groups + 1);
  size_t offset = 0;
  while (offset <= text.size()) {
    // REG_STARTEND: the text is given by offsets, so zero bytes are ordinary
    // characters; REG_NOTBOL keeps "^" anchored to the start of the whole text.
    match[0].rm_so = static_cast<regoff_t>(offset);
    match[0].rm_eo = static_cast<regoff_t>(text.size());
    int flags = REG_STARTEND | (offset > 0 ? REG_NOTBOL : 0);
    if (regexec(&regex_, text.data(), match.size(), match.data(), flags) != 0) break;
    std::vector<std::string> captured;
    captured.reserve(groups);
    for (size_t g = 1; g <= groups; ++g) {
      if (match[g].rm_so < 0) {
        captured.emplace_back();
      } else {
        captured.emplace_back(text.substr(match[g].rm_so, match[g].rm_eo - match[g].rm_so));
      }
    }
    out.push_back(std::move(captured));
    size_t start = static_cast<size_t>(match[0].rm_so);
    size_t end = static_cast<size_t>(match[0].rm_eo);
    // An empty match moves on by one character so that the scan ends.
    offset = end > start ? end : end + 1;
  }
  return out;
}

bool RegexPattern::matchesIn(std::string_view text) const {
  regmatch_t match[1];
  match[0].rm_so = 0;
  match[0].rm_eo = static_cast<regoff_t>(text.size());
  return regexec(&regex_, text.data(), 1, match, REG_STARTEND) == 0;
}

}  // namespace brassvane::gamedata
