#include "bridge/lua_functions.h"

#include <utility>
#include <vector>

#include "core/text_log.h"

namespace brassvane::bridge {

std::optional<RunLevels> runLevelFromName(std::string_view name) {
  if (name == "automate") return kAutomate;
  if (name == "intercept") return kIntercept;
  if (name == "printer") return kPrinter;
  if (name == "process") return kProcess;
  if (name == "whenever") return kWhenever;
  return std::nullopt;
}

std::span<const LuaFunctionRow> luaFunctionTable() {
  // Add each function here, at its place in the order, when it is built: first
  // the common set (make_href ... get_raw_charpane_text), then the level
  // functions (set_state ... get_chat_state), then brassvane_debug_print.
  static const std::vector<LuaFunctionRow> table = {};
  return table;
}

void registerLuaFunctions(scripting::LuaStateRef L, RunLevels level, const RefType& ref,
                          std::span<const LuaFunctionRow> table) {
  for (const LuaFunctionRow& row : table) {
    if ((row.levels & level) != 0) row.registerFunction(L, row.name, ref);
  }
}

scripting::GuardTimer luaCallTimer(const RefType& ref, std::string label) {
  return [ref, label = std::move(label)](const std::function<int()>& body) {
    return timeLuaCall(ref, label, body);
  };
}

}  // namespace brassvane::bridge
