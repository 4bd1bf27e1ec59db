/*
 * Gives scripts the character's status as a Lua value and the inventory as a table of counts. Both
 * raw functions push one value and return 1, the number of results Lua is to take, and are
 * registered as timed functions that hold the shared context.
 */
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

// An id or count that does not fit in a long long raises a UserError instead of being cut short.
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
  // Every pair is converted before the table is created, so a number out of range fails with
  // nothing pushed.
  IntegerPairs counts;
  for (const auto& [id, count] : inventory.get()) {
    counts.emplace_back(countValue(id), countValue(count));
  }
  pushIntegerTable(L, counts);
  return 1;
}

void pushGetStatusInfo(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_status_info);
}

void pushGetInventoryCounts(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_inventory_counts);
}

}  // namespace brassvane::bridge
