// The semirare encounter names, cut out of the other client's main source file,
// and the fallback choice spoilers, cut out of a published user script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gamedata/items.h"

namespace brassvane::gamedata {

// One name per line matching { "name", SEMIRARE }, in source order.
std::vector<std::string> parseSemirares(std::string_view text);

// The records ("choice number", digits), ("spoilers", printed list without its
// first element) of the spoiler lines inside the "var advOptions" block.
std::vector<TextRecord> parseChoiceSpoilers(std::string_view text);

// Loads "Ledgerkeep.java" and replaces "cache/data/semirares" when the list
// holds "All The Rave"; otherwise prints "Error parsing semirares!".
void buildSemiraresFile();

// Loads "68727.user.js" and replaces "cache/data/choice-spoilers".
void buildChoiceSpoilersFile();

}  // namespace brassvane::gamedata
