/*
 * Finds item records by id or by name for a session's scripts. The items file is loaded once into
 * a vector kept in the session, and each index over it is built by the first lookup that needs it.
 * Results are pointers into that vector, valid only as long as the lookups object lives.
 */
#include "bridge/item_data_lookups.h"

#include <optional>

#include "bridge/data_file_reader.h"
#include "bridge/table_builders.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/query_params.h"
#include "gamedata/cache_files.h"

namespace brassvane::bridge {

template <typename Key>
template <typename KeyOf>
const ItemRecord* ItemDataLookups::LazyIndex<Key>::find(const std::vector<ItemRecord>& items,
                                                       const Key& key, KeyOf key_of) {
  std::call_once(once, [&] {
    try {
      std::map<Key, size_t> built;
      // On duplicate keys the later record wins: if items 3 and 7 share a name, the index keeps 7.
      for (size_t i = 0; i < items.size(); ++i) built.insert_or_assign(key_of(items[i]), i);
      index = std::move(built);
    } catch (...) {
      // Kept rather than thrown, so that call_once counts as done and later lookups rethrow this
      // failure without building again.
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  auto found = index.find(key);
  return found == index.end() ? nullptr : &items[found->second];
}

ItemDataLookups::ItemDataLookups(std::vector<ItemRecord> items) : items_(std::move(items)) {}

const ItemRecord* ItemDataLookups::lookupById(long long id) const {
  return by_id_.find(items_, id, [](const ItemRecord& item) {
    const std::string* text = firstParamValue(item, "id");
    std::optional<long long> key = text ? readValueMaybe<long long>(*text) : std::nullopt;
    // One unreadable id fails every lookup by id, while lookups by name use their own index.
    if (!key) throw InternalError("Invalid item data, id: " + printedForm(item));
    return *key;
  });
}

const ItemRecord* ItemDataLookups::lookupByName(const std::string& name) const {
  return by_name_.find(items_, name, [](const ItemRecord& item) {
    const std::string* text = firstParamValue(item, "name");
    if (!text) throw InternalError("Invalid item data, name: " + printedForm(item));
    return *text;
  });
}

std::shared_ptr<const ItemDataLookups> getItemDataLookups(const RefType& ref) {
  // The read happens under the cell's lock: a second script of the session waits
  // for the first one's lookups instead of reading the file again.
  return refSessionData(ref).itemDataCache.modify([](auto& cached) {
    // If loading throws, cached stays empty and the next call tries again.
    if (!cached) cached = loadItemDataLookups();
    return cached;
  });
}

std::shared_ptr<const ItemDataLookups> loadItemDataLookups() {
  return std::make_shared<const ItemDataLookups>(
      readDataFile<std::vector<ItemRecord>>(gamedata::kItemsFile));
}

int pushItemOrNothing(scripting::LuaStateRef L, const ItemRecord* item) {
  if (!item) return 0;
  pushStringTable(L, *item);
  return 1;
}

}  // namespace brassvane::bridge
