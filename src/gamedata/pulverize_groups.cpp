/*
 * Extracts item groups from the text of a script, using line markers and patterns.
 * parsePulverizeGroups first collects the worthless items and the (group, item) assignments, then
 * goes through the quoted names on the single names line. A name's position in that line, counted
 * from 0, is the group number that ties the assignments to it. Errors are thrown before
 * buildPulverizeGroupsFile writes anything.
 */
#include "gamedata/pulverize_groups.h"

#include <cstdint>

#include "core/errors.h"
#include "core/printed_form.h"
#include "core/whole_number.h"
#include "gamedata/cache_files.h"
#include "gamedata/data_sources.h"
#include "core/regex.h"

namespace brassvane::gamedata {

namespace {

// An item number as the readers take it back: it must fit a 32-bit signed
// integer, or every later read of the file would fail.
long long itemNumber(const std::string& digits) {
  auto number = WholeNumber::fromText(digits);
  auto value = number ? number->toLongLong() : std::nullopt;
  if (!value || *value > INT32_MAX) {
    throw InternalError("Error parsing pulverize data: item number " + digits + " is too large");
  }
  return *value;
}

// A group number, or -1 when it is too large to name any group.
long long groupNumber(const std::string& digits) {
  auto number = WholeNumber::fromText(digits);
  auto value = number ? number->toLongLong() : std::nullopt;
  // Positions start at 0, so -1 matches no name and the item is left out instead of failing the
  // whole parse.
  return value ? *value : -1;
}

}  // namespace

// Gives an empty block if the marker is not found, or if its own line already holds "});". The
// lines are joined without a separator, so an entry that is split over two lines can still match.
std::string markedBlock(const std::vector<std::string>& lines, std::string_view marker) {
  size_t i = 0;
  while (i < lines.size() && lines[i].find(marker) == std::string::npos) ++i;
  std::string block;
  for (; i < lines.size() && lines[i].find("});") == std::string::npos; ++i) block += lines[i];
  return block;
}

std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view text) {
  static const CompiledRegex worthless_pattern("([0-9]+):1");
  static const CompiledRegex entry_pattern("([0-9]+):\\[([0-9,]+)\\]");
  static const CompiledRegex name_pattern("\"([^\"]+)\"");
  std::vector<std::string> lines = splitLines(text);

  std::vector<long long> worthless;
  for (const auto& m : worthless_pattern.matchAll(markedBlock(lines, "var worthless"))) {
    worthless.push_back(itemNumber(m[0]));
  }

  std::vector<std::pair<long long, long long>> assignments;  // (group, item)
  for (const auto& m : entry_pattern.matchAll(markedBlock(lines, "var groupList"))) {
    const std::string& inside = m[1];
    // Only the first number in the brackets counts: "1234:[3,7]" puts item 1234 into group 3.
    // Without a comma the result is npos, and substr then takes the whole text. A leading comma
    // gives 0 and is refused.
    size_t digits = inside.find_first_not_of("0123456789");
    if (digits == 0) throw InternalError("Error parsing pulverize data");
    assignments.emplace_back(groupNumber(inside.substr(0, digits)), itemNumber(m[0]));
  }

  const std::string* names_line = nullptr;
  size_t names_lines = 0;
  for (const std::string& line : lines) {
    if (line.find("var groupNames") != std::string::npos) {
      // Points into lines, which must therefore stay unchanged until the names have been read.
      names_line = &line;
      ++names_lines;
    }
  }
  if (names_lines != 1) {
    throw InternalError("Error parsing pulverize data: expected one \"var groupNames\" line, found " +
                        std::to_string(names_lines));
  }

  std::vector<PulverizeGroup> groups;
  for (const auto& m : name_pattern.matchAll(*names_line)) {
    // The number of groups finished so far is the position of the current name. Assignments to a
    // number past the last name are never picked up, and a name without items keeps an empty list.
    long long position = static_cast<long long>(groups.size());
    PulverizeGroup group{m[0], {}};
    for (const auto& [number, item] : assignments) {
      if (number == position) group.second.push_back(item);
    }
    // The worthless items have no group number of their own; they are appended to the group of
    // exactly this name, after its assigned items.
    if (group.first == "Worthless") {
      group.second.insert(group.second.end(), worthless.begin(), worthless.end());
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

void buildPulverizeGroupsFile() {
  std::string text =
      load_data_file(userScriptAddress("67792.user.js"), dataMirrorAddress("67792.user.js"));
  writeCacheFile(kPulverizeGroupsFile, printedForm(parsePulverizeGroups(text)));
}

}  // namespace brassvane::gamedata
