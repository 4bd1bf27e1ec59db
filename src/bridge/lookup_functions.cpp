#include "bridge/lookup_functions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "bridge/json_conversion.h"
#include "bridge/lua_functions.h"
#include "client/game_api.h"
#include "client/player_lookup.h"
#include "scripting/guarded_function.h"
#include "scripting/host_function.h"
#include "scripting/stack_value.h"

namespace brassvane::bridge {

std::string get_player_id(const RefType& ref, const std::string& name) {
  std::optional<WholeNumber> id = client::lookupPlayerId(name, ref);
  return id ? id->text() : "-1";
}

int get_api_itemid_info_func(const RefType& ref, scripting::LuaStateRef L) {
  if (scripting::luaGetTop(L) < 1) return 0;
  // The binding's integer rule: nearest integer, a half to the even one; a number
  // outside the host integer's range is no id at all.
  std::optional<std::int32_t> id = scripting::readFromStack<std::int32_t>(L, 1);
  if (!id) return 0;
  // Queued now, so that it goes out (and its answer is taken) whether or not the
  // script ever calls the callback.
  std::function<JsonValue()> wait = client::getItemInfoObjAsync(WholeNumber(*id), ref);
  scripting::pushGuardedFunction(
      L,
      [wait = std::move(wait)](scripting::LuaStateRef state) {
        jsvalueToLua(state, wait());
        return 1;
      },
      "get_api_itemid_info_callback");
  return 1;
}

void pushApiItemInfo(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, get_api_itemid_info_func);
}

void pushPlayerId(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(
      L, name, [ref](std::string character) { return get_player_id(*ref, character); });
}

}  // namespace brassvane::bridge
