/*
 * Builds the item list by joining item descriptions with three tables of amounts. Rows are turned
 * into typed values by the two row parsers, buildItemList matches them by lower-cased name, and
 * buildItemsFile writes the result only if itemListPasses accepts it. The amount tables must
 * already have lower-cased names, which parseAmountRow sees to.
 */
#include "gamedata/items.h"

#include <unordered_map>

#include "core/printed_form.h"
#include "gamedata/cache_files.h"
#include "core/console.h"
#include "core/printed_form.h"

namespace brassvane::gamedata {

namespace {

// The first amount of each lower-cased name.
std::unordered_map<std::string, long long> firstAmounts(const AmountTable& table) {
  std::unordered_map<std::string, long long> out;
  out.reserve(table.size());
  // emplace leaves an existing key alone, so of two rows for one name with amounts 3 and 5 the 3
  // stays.
  for (const auto& [name, amount] : table) out.emplace(name, amount);
  return out;
}

}  // namespace

std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // char may be signed, and then bytes from 0xC0 up would be negative and miss the range test.
    unsigned char c = static_cast<unsigned char>(ch);
    // Capital and small letters are 0x20 apart in both ranges: 0x41 becomes 0x61 and 0xC9 becomes
    // 0xE9. 0xD7 is the multiplication sign and has no small form.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
      ch = static_cast<char>(c + 0x20);
    }
  }
  return out;
}

std::optional<ItemDescription> parseItemDescriptionRow(const Row& row) {
  if (row.size() < 4) return std::nullopt;
  auto number = readValueMaybe<WholeNumber>(row[0]);
  // The number is read as a WholeNumber and not as a fixed-size integer, so its size does not make
  // the row fail.
  if (!number) return std::nullopt;
  return ItemDescription{*number, row[3]};
}

std::optional<std::pair<std::string, long long>> parseAmountRow(const Row& row) {
  if (row.size() < 2) return std::nullopt;
  auto amount = readValueMaybe<long long>(row[1]);
  if (!amount) return std::nullopt;
  return std::make_pair(lowerCased(row[0]), *amount);
}

std::vector<TextRecord> buildItemList(const std::vector<ItemDescription>& descriptions,
                                      const AmountTable& fullness, const AmountTable& inebriety,
                                      const AmountTable& spleen) {
  std::vector<TextRecord> items;
  items.reserve(descriptions.size());
  // The order here is the order of the fields in a record, and the texts are the field names in
  // the file: the inebriety table appears as "drunkenness".
  const std::pair<const char*, std::unordered_map<std::string, long long>> tables[] = {
      {"fullness", firstAmounts(fullness)},
      {"drunkenness", firstAmounts(inebriety)},
      {"spleen", firstAmounts(spleen)}};
  for (const ItemDescription& d : descriptions) {
    TextRecord record{{"name", d.name}, {"id", d.number.text()}};
    // The lower-cased name serves only for the lookup; the record keeps the name as it was
    // spelled. An item that is in none of the tables gets just its name and id.
    std::string key = lowerCased(d.name);
    for (const auto& [field, table] : tables) {
      if (auto it = table.find(key); it != table.end()) {
        record.emplace_back(field, std::to_string(it->second));
      }
    }
    items.push_back(std::move(record));
  }
  return items;
}

// The names must match exactly, including case, and they may be in different records. An empty
// list fails.
bool itemListPasses(const std::vector<TextRecord>& items) {
  bool blueprints = false, helm = false;
  for (const TextRecord& record : items) {
    for (const auto& [field, value] : record) {
      if (field != "name") continue;
      blueprints = blueprints || value == "Orcish Frat House blueprints";
      helm = helm || value == "Boris's Helm";
    }
  }
  return blueprints && helm;
}

std::vector<std::string> itemCheckReport(const std::vector<TextRecord>& items) {
  const std::string rule = "  ---   ";
  const std::string error = "Error parsing item names!";
  return {rule,
          error,
          rule,
          "  " + std::to_string(items.size()) + " items, data:",
          "      " + printedForm(items),
          rule,
          error,
          rule};
}

std::vector<ItemDescription> loadItemDescriptions() {
  return loadDataFileRows<ItemDescription>("itemdescs.txt", parseItemDescriptionRow);
}

void buildItemsFile(const std::vector<ItemDescription>& descriptions) {
  using AmountRow = std::pair<std::string, long long>;
  AmountTable fullness = loadDataFileRows<AmountRow>("fullness.txt", parseAmountRow);
  AmountTable inebriety = loadDataFileRows<AmountRow>("inebriety.txt", parseAmountRow);
  AmountTable spleen = loadDataFileRows<AmountRow>("spleenhit.txt", parseAmountRow);
  std::vector<TextRecord> items = buildItemList(descriptions, fullness, inebriety, spleen);
  if (itemListPasses(items)) {
    writeCacheFile(kItemsFile, printedForm(items));
  } else {
    // Nothing is written in this case, so an existing items file keeps its contents. No exception
    // is thrown either, so the caller carries on as after a success.
    for (const std::string& line : itemCheckReport(items)) consoleLine(line);
  }
}

}  // namespace brassvane::gamedata
