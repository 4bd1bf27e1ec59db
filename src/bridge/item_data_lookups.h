// The item data of one game session ("cache/data/items"), looked up by id and by
// name. The file is read once per session; each lookup map is built on its first
// use, once, and a failed build is kept and raised by every lookup of its kind.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/data_file_reader.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// One item: its (field, value) pairs in file order.
using ItemRecord = FieldRecord;

struct ItemDataLookups {
 public:
  explicit ItemDataLookups(std::vector<ItemRecord> items);
  ItemDataLookups(const ItemDataLookups&) = delete;
  ItemDataLookups& operator=(const ItemDataLookups&) = delete;

  // The item whose first "id" field reads as this number (the later of two items
  // with the same id); nullptr when there is none. Raises the failure of building
  // the id map (an item without an id, or whose id is not a whole number).
  const ItemRecord* lookupById(long long id) const;
  // The item whose first "name" field is exactly this text (the later of two);
  // nullptr when there is none. Raises the failure of building the name map.
  const ItemRecord* lookupByName(const std::string& name) const;

 private:
  // A map from key to item index, built once on first use. call_once publishes the
  // finished map (or the failure) to every thread that asks.
  template <typename Key>
  struct LazyIndex {
    // The position of the item with the key, building the map first when needed.
    template <typename KeyOf>
    const ItemRecord* find(const std::vector<ItemRecord>& items, const Key& key, KeyOf key_of);

    std::once_flag once;
    std::map<Key, size_t> index;
    std::exception_ptr failure;
  };

  std::vector<ItemRecord> items_;
  mutable LazyIndex<long long> by_id_;
  mutable LazyIndex<std::string> by_name_;
};

// The session's lookups. On the session's first call (and after a failed one)
// reads "cache/data/items"; a failure leaves the session without lookups and is
// raised. Two threads of one session asking at once read the file only once.
std::shared_ptr<const ItemDataLookups> getItemDataLookups(const RefType& ref);

// Lookups over the item data file as it is now (read and checked whole).
std::shared_ptr<const ItemDataLookups> loadItemDataLookups();

// Pushes the item's fields as a table and returns 1, or pushes nothing and
// returns 0 when there is no such item.
int pushItemOrNothing(scripting::LuaStateRef L, const ItemRecord* item);

}  // namespace brassvane::bridge
