#include "bridge/lua_functions.h"

#include <utility>
#include <vector>

#include "bridge/game_data_functions.h"
#include "bridge/json_conversion.h"
#include "bridge/link_building.h"
#include "bridge/lookup_functions.h"
#include "bridge/page_submission.h"
#include "bridge/state_functions.h"
#include "bridge/status_functions.h"
#include "bridge/table_string.h"
#include "bridge/utility_functions.h"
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
      {"make_href", kAllLevels, registerMakeHref},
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
      {"get_current_brassvane_version", kAllLevels, registerCurrentVersion},
      {"get_latest_brassvane_version", kAllLevels, registerLatestVersion},
      {"get_shutdown_secret_key", kAllLevels, registerShutdownSecretKey},
      {"brassvane_log_time_interval", kAllLevels, registerLogTimeInterval},
      {"can_read_state", kAllLevels, registerCanReadState},
      {"block_lua_scripting", kAllLevels, registerBlockLuaScripting},
      {"parse_table_string", kAllLevels, registerParseTableString},
      {"get_recipes", kAllLevels, registerGetRecipes},
      {"get_raw_charpane_text", kAllLevels, registerRawCharpaneText},
      {"set_state", kAutomate | kIntercept | kProcess, registerSetState},
      {"get_state", kAutomate | kIntercept | kPrinter | kProcess, registerGetState},
      {"submit_page", kAutomate | kIntercept, registerSubmitPage},
      {"async_submit_page", kAutomate | kIntercept, registerAsyncSubmitPage},
      {"reset_fight_state", kPrinter | kProcess, registerResetFightState},
      {"get_api_itemid_info", kAutomate | kIntercept | kPrinter | kProcess, registerApiItemInfo},
      {"get_character_name", kWhenever, registerGetCharacterName},
      {"get_player_id", kWhenever, registerPlayerId},
      {"set_chat_state", kWhenever, registerSetChatState},
      {"get_chat_state", kWhenever, registerGetChatState},
      {"brassvane_debug_print", kAllLevels, registerDebugPrint},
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
