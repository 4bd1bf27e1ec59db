#include "bridge/params_table.h"

#include <optional>
#include <string>

#include "core/errors.h"
#include "scripting/stop_hook.h"

namespace brassvane::bridge {

using scripting::LuaStateRef;
using scripting::LuaValueType;

namespace {

// The entry table on top of the stack as one parameter; pops it.
std::pair<std::string, std::string> readEntry(LuaStateRef L) {
  int entry = scripting::luaGetTop(L);
  std::optional<std::string> key;
  std::optional<std::string> value;
  scripting::luaPushNil(L);
  // Every field is type-checked before "key" and "value" are looked for; the
  // first of a repeated name cannot occur in a Lua table, so keeping the first
  // match is the same as looking the name up afterwards.
  while (scripting::luaNext(L, entry)) {
    LuaValueType key_type = scripting::luaType(L, -2);
    LuaValueType value_type = scripting::luaType(L, -1);
    if (key_type != LuaValueType::TSTRING || value_type != LuaValueType::TSTRING) {
      throw UserError("Table keys/values are not strings: (" + scripting::printedForm(key_type) +
                      "," + scripting::printedForm(value_type) + ")");
    }
    std::string field = scripting::luaToString(L, -2);
    if (field == "key" && !key) key = scripting::luaToByteString(L, -1);
    if (field == "value" && !value) value = scripting::luaToByteString(L, -1);
    scripting::luaPop(L, 1);
  }
  if (!key || !value) throw UserError("key or value missing from param table");
  scripting::luaPop(L, 1);
  return {std::move(*key), std::move(*value)};
}

}  // namespace

Params readParamsTable(LuaStateRef L, int table_index) {
  Params params;
  for (scripting::LuaInteger i = 1;; ++i) {
    scripting::failOnceLuaCodeStopped();
    scripting::luaPushInteger(L, i);
    scripting::luaGetTable(L, table_index);
    LuaValueType type = scripting::luaType(L, -1);
    if (type == LuaValueType::TNIL) {
      scripting::luaPop(L, 1);
      return params;
    }
    if (type != LuaValueType::TTABLE) throw UserError("Wrong types for params table");
    params.push_back(readEntry(L));
  }
}

}  // namespace brassvane::bridge
