#include "bridge/status_functions.h"

#include <optional>

#include "bridge/json_conversion.h"
#include "bridge/lua_functions.h"
#include "bridge/table_builders.h"
#include "client/game_api.h"
#include "core/errors.h"

namespace brassvane::bridge {

using scripting::LuaStateRef;

namespace {

long long countValue(const WholeNumber& n) {
  std::optional<long long> value = n.toLongLong();
  if (!value) throw UserError("get_inventory_counts: number out of range: " + n.text());
  return *value;
}

}  // namespace

int get_status_info(const RefType& ref, LuaStateRef L) {
  jsvalueToLua(L, client::getCharStatusObj(ref).get());
  return 1;
}

int get_inventory_counts(const RefType& ref, LuaStateRef L) {
  client::Deferred<client::InventoryCounts> inventory = client::getInventoryCounts(ref);
  IntegerPairs counts;
  for (const auto& [id, count] : inventory.get()) {
    counts.emplace_back(countValue(id), countValue(count));
  }
  pushIntegerTable(L, counts);
  return 1;
}

void registerGetStatusInfo(LuaStateRef L, const std::string& name, const RefType& ref) {
  registerTimedGuardedFunction(L, name, ref,
                               [ref](LuaStateRef state) { return get_status_info(ref, state); });
}

void registerGetInventoryCounts(LuaStateRef L, const std::string& name, const RefType& ref) {
  registerTimedGuardedFunction(
      L, name, ref, [ref](LuaStateRef state) { return get_inventory_counts(ref, state); });
}

}  // namespace brassvane::bridge
