#include "bridge/lua_functions.h"

#include <utility>
#include <vector>

#include "bridge/game_data_functions.h"
#include "bridge/json_conversion.h"
#include "bridge/page_submission.h"
#include "bridge/status_functions.h"
#include "bridge/table_string.h"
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
  static const std::vector<LuaFunctionRow> table = {
      {"get_semirare_encounters", kAllLevels, registerGetSemirareEncounters},
      {"get_inventory_counts", kAllLevels, registerGetInventoryCounts},
      {"get_status_info", kAllLevels, registerGetStatusInfo},
      {"json_to_table", kAllLevels, registerJsonToTable},
      {"table_to_json", kAllLevels, registerTableToJson},
      {"get_item_data_by_id", kAllLevels, registerGetItemDataById},
      {"get_item_data_by_name", kAllLevels, registerGetItemDataByName},
      {"get_fallback_choicespoilers", kAllLevels, registerGetFallbackChoicespoilers},
      {"get_pulverize_groups", kAllLevels, registerGetPulverizeGroups},
      {"get_faxbot_monsterlist", kAllLevels, registerGetFaxbotMonsterlist},
      {"parse_table_string", kAllLevels, registerParseTableString},
      {"get_recipes", kAllLevels, registerGetRecipes},
      {"submit_page", kAutomate | kIntercept, registerSubmitPage},
      {"async_submit_page", kAutomate | kIntercept, registerAsyncSubmitPage},
  };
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

void registerTimedGuardedFunction(scripting::LuaStateRef L, const std::string& name,
                                  const RefType& ref, scripting::RawHostFunction fn) {
  scripting::registerGuardedFunction(L, name, std::move(fn), luaCallTimer(ref, name));
}

}  // namespace brassvane::bridge
