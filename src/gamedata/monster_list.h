// The fax service's monster list "cache/data/faxbot-monsterlist": four fields of
// every monster block of "faxbot.xml", found by line and pattern (not as XML).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gamedata/items.h"

namespace brassvane::gamedata {

// The blocks from a "<monsterdata>" line to a "</monsterdata>" line, each joined
// without line feeds; `pending` holds the lines collected before `lines`.
std::vector<std::string> splitMonsterDataBlocks(const std::vector<std::string>& lines,
                                                std::vector<std::string> pending = {});

// The monsters ("name", "command", "category", "description") in block order.
// A block without exactly one of each element fails.
std::vector<TextRecord> parseMonsterList(std::string_view text);

// Loads "faxbot.xml" and replaces "cache/data/faxbot-monsterlist".
void buildMonsterListFile();

}  // namespace brassvane::gamedata
