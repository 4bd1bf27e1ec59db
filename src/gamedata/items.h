// The item data file "cache/data/items": item names and numbers from the other
// client's item descriptions, with fullness, drunkenness and spleen amounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/whole_number.h"
#include "gamedata/data_sources.h"

namespace brassvane::gamedata {

struct ItemDescription {
  WholeNumber number;  // of any size
  std::string name;
};

// A list of (field, value) pairs of texts, as cached.
using TextRecord = std::vector<std::pair<std::string, std::string>>;
using AmountTable = std::vector<std::pair<std::string, long long>>;

// Lower-casing of downloaded text: each byte is one Latin-1 character, mapped
// through its Unicode lower-case mapping (A-Z and 0xC0-0xDE except 0xD7).
std::string lowerCased(std::string_view text);

// Row rules: a description needs four fields and an integer first field; an
// amount needs two fields and an integer second field.
std::optional<ItemDescription> parseItemDescriptionRow(const Row& row);
std::optional<std::pair<std::string, long long>> parseAmountRow(const Row& row);

// One record per description, in order, with the first matching amount of each table.
std::vector<TextRecord> buildItemList(const std::vector<ItemDescription>& descriptions,
                                      const AmountTable& fullness, const AmountTable& inebriety,
                                      const AmountTable& spleen);

// The plausibility check: both marker items are present.
bool itemListPasses(const std::vector<TextRecord>& items);

// The eight console lines of a failed check.
std::vector<std::string> itemCheckReport(const std::vector<TextRecord>& items);

// "itemdescs.txt" through the source and the mirror.
std::vector<ItemDescription> loadItemDescriptions();

// Loads the three amount files, builds the list and writes "cache/data/items"
// when the check passes, else prints the report.
void buildItemsFile(const std::vector<ItemDescription>& descriptions);

}  // namespace brassvane::gamedata
