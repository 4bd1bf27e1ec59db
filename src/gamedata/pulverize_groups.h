// The pulverize groups "cache/data/pulverize-groups": named item groups and the
// worthless items, cut out of a published user script.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brassvane::gamedata {

// (group name, item numbers). Item numbers are read back as 32-bit integers.
using PulverizeGroup = std::pair<std::string, std::vector<long long>>;

// The joined lines from the first line holding the marker up to (not including)
// the first line from there on holding "});".
std::string markedBlock(const std::vector<std::string>& lines, std::string_view marker);

// The groups in the order of the names. Fails with InternalError "Error parsing
// pulverize data" for an entry whose brackets do not start with a digit, and
// with an error when the names line is missing or repeated, or an item number
// does not fit a 32-bit integer.
std::vector<PulverizeGroup> parsePulverizeGroups(std::string_view text);

// Loads "67792.user.js" and replaces "cache/data/pulverize-groups".
void buildPulverizeGroupsFile();

}  // namespace brassvane::gamedata
