#include "bridge/lookup_functions.h"

#include <optional>

#include "client/player_lookup.h"
#include "scripting/host_function.h"

namespace brassvane::bridge {

std::string get_player_id(const RefType& ref, const std::string& name) {
  std::optional<WholeNumber> id = client::lookupPlayerId(name, ref);
  return id ? id->text() : "-1";
}

void registerPlayerId(scripting::LuaStateRef L, const std::string& name, const RefType& ref) {
  scripting::setGlobalFunction(L, name,
                               [ref](std::string character) { return get_player_id(ref, character); });
}

}  // namespace brassvane::bridge
