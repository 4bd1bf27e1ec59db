/*
 * Downloaded source text is searched line by line with regular expressions, and the names or
 * spoilers found are written to the cache in printed form. The two parsers work on text alone; the
 * two build functions join them to the download and the file. Semirares are written only after a
 * check on the parsed list.
 */
#include "gamedata/choice_spoilers.h"

#include <algorithm>

#include "core/printed_form.h"
#include "gamedata/cache_files.h"
#include "core/console.h"
#include "gamedata/data_sources.h"
#include "core/printed_form.h"
#include "core/regex.h"

namespace brassvane::gamedata {

std::vector<std::string> parseSemirares(std::string_view text) {
  static const CompiledRegex pattern("\\{ *\"(.*)\", *SEMIRARE *\\}");
  std::vector<std::string> names;
  for (const std::string& line : splitLines(text)) {
    // Leftmost-longest: a line holds at most one match.
    auto matches = pattern.matchAll(line);
    // Index 0 is the first captured group, not the whole match: the name without its quotes.
    if (!matches.empty()) names.push_back(matches.front()[0]);
  }
  return names;
}

std::vector<TextRecord> parseChoiceSpoilers(std::string_view text) {
  static const CompiledRegex start("var advOptions");
  static const CompiledRegex stop("};");
  static const CompiledRegex entry("([0-9]+):(\\[.*\\]),");
  std::vector<std::string> lines = splitLines(text);
  auto first = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return !start.matchAll(line).empty(); });
  // Searching from `first` ignores any "};" above the block. Without a start line both iterators
  // are the end and no records result; without a stop line the block runs to the end of the text.
  auto last = std::find_if(first, lines.end(),
                           [](const std::string& line) { return !stop.matchAll(line).empty(); });
  std::vector<TextRecord> records;
  for (auto it = first; it != last; ++it) {
    auto matches = entry.matchAll(*it);
    if (matches.empty()) continue;
    auto spoilers = readValueMaybe<std::vector<std::string>>(matches.front()[1]);
    // An empty list is skipped because there would be no first element to erase below. For
    // 12:["T","a","b"], the number is "12" and the spoilers left are "a" and "b".
    if (!spoilers || spoilers->empty()) continue;
    spoilers->erase(spoilers->begin());
    records.push_back({{"choice number", matches.front()[0]}, {"spoilers", printedForm(*spoilers)}});
  }
  return records;
}

void buildSemiraresFile() {
  std::string text = load_data_file(mainSourceAddress(), dataMirrorAddress("Ledgerkeep.java"));
  std::vector<std::string> names = parseSemirares(text);
  // A known name serves as proof that the pattern still fits the source; without it the existing
  // file stays untouched.
  if (std::find(names.begin(), names.end(), "All The Rave") != names.end()) {
    writeCacheFile(kSemiraresFile, printedForm(names));
  } else {
    consoleLine("Error parsing semirares!");
  }
}

void buildChoiceSpoilersFile() {
  // When both downloads fail, the exception leaves before the write, so the existing file is kept.
  std::string text =
      load_data_file(userScriptAddress("68727.user.js"), dataMirrorAddress("68727.user.js"));
  writeCacheFile(kChoiceSpoilersFile, printedForm(parseChoiceSpoilers(text)));
}

}  // namespace brassvane::gamedata
