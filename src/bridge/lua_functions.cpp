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

// Matches the whole name, case included; any other text gives nullopt, so an unknown level never
// falls back to a real one.
std::optional<RunLevels> runLevelFromName(std::string_view name) {
  if (name == "automate") return kAutomate;
  if (name == "intercept") return kIntercept;
  if (name == "printer") return kPrinter;
  if (name == "process") return kProcess;
  if (name == "whenever") return kWhenever;
  return std::nullopt;
}

std::span<const LuaFunctionRow> luaFunctionTable() {
  // In registration order, which every row keeps: first the common set
  // (make_href ... get_raw_charpane_text), then the level functions
  // (set_state ... get_chat_state), then brassvane_debug_print.
  static const std::vector<LuaFunctionRow> table = {
      {"make_href", kAllLevels, pushMakeHref},
      {"get_semirare_encounters", kAllLevels, pushGetSemirareEncounters},
      {"get_inventory_counts", kAllLevels, pushGetInventoryCounts},
      {"get_status_info", kAllLevels, pushGetStatusInfo},
      {"json_to_table", kAllLevels, pushJsonToTable},
      {"table_to_json", kAllLevels, pushTableToJson},
      {"get_item_data_by_id", kAllLevels, pushGetItemDataById},
      {"get_item_data_by_name", kAllLevels, pushGetItemDataByName},
      {"get_fallback_choicespoilers", kAllLevels, pushGetFallbackChoicespoilers},
      {"get_pulverize_groups", kAllLevels, pushGetPulverizeGroups},
      {"get_faxbot_monsterlist", kAllLevels, pushGetFaxbotMonsterlist},
      {"get_current_brassvane_version", kAllLevels, pushCurrentVersion},
      {"get_latest_brassvane_version", kAllLevels, pushLatestVersion},
      {"get_shutdown_secret_key", kAllLevels, pushShutdownSecretKey},
      {"brassvane_log_time_interval", kAllLevels, pushLogTimeInterval},
      {"can_read_state", kAllLevels, pushCanReadState},
      {"block_lua_scripting", kAllLevels, pushBlockLuaScripting},
      {"parse_table_string", kAllLevels, pushParseTableString},
      {"get_recipes", kAllLevels, pushGetRecipes},
      {"get_raw_charpane_text", kAllLevels, pushRawCharpaneText},
      {"set_state", kAutomate | kIntercept | kProcess, pushSetState},
      {"get_state", kAutomate | kIntercept | kPrinter | kProcess, pushGetState},
      {"submit_page", kAutomate | kIntercept, pushSubmitPage},
      {"async_submit_page", kAutomate | kIntercept, pushAsyncSubmitPage},
      {"reset_fight_state", kPrinter | kProcess, pushResetFightState},
      {"get_api_itemid_info", kAutomate | kIntercept | kPrinter | kProcess, pushApiItemInfo},
      {"get_character_name", kWhenever, pushGetCharacterName},
      {"get_player_id", kWhenever, pushPlayerId},
      {"set_chat_state", kWhenever, pushSetChatState},
      {"get_chat_state", kWhenever, pushGetChatState},
      {"brassvane_debug_print", kAllLevels, pushDebugPrint},
  };
  // The span is a view of the static vector, which is built on the first call and stays unchanged
  // until the program ends, so callers may keep it.
  return table;
}

void registerLuaFunctions(scripting::LuaStateRef L, RunLevels level, const RefType& ref,
                          std::span<const LuaFunctionRow> table) {
  // Copies the ref once for the whole table, so the rows share one object through the pointer.
  registerLuaFunctions(L, level, std::make_shared<const RefType>(ref), table);
}

void registerLuaFunctions(scripting::LuaStateRef L, RunLevels level, const SharedRef& ref,
                          std::span<const LuaFunctionRow> table) {
  size_t count = 0;
  // Uses the same test as the loop below, so the reserve matches what gets pushed. For kPrinter
  // and the full table that is the 21 rows for all levels plus get_state, reset_fight_state and
  // get_api_itemid_info: 24.
  for (const LuaFunctionRow& row : table) count += (row.levels & level) != 0;
  scripting::reserveHostFunctions(L, count);
  // Globals without a metatable (a state that no script has run in yet) take a
  // raw set as the plain global set: no protected call, and so no collector step,
  // per function.
  const bool plain_globals = !scripting::luaGetMetatable(L, scripting::luaGlobalsIndex);
  // A metatable is pushed only when there is one, so only then is there something to pop.
  if (!plain_globals) scripting::luaPop(L, 1);
  for (const LuaFunctionRow& row : table) {
    if ((row.levels & level) == 0) continue;
    row.pushFunction(L, row.name, ref);
    if (plain_globals) {
      scripting::luaPushString(L, row.name);
      // The raw set wants the key below the value, but the function was pushed first; this slides
      // the name beneath it, and the set then pops both.
      scripting::luaInsert(L, -2);
      scripting::luaRawSet(L, scripting::luaGlobalsIndex);
    } else {
      // A metatable may define __newindex, which a raw set would bypass, so the ordinary global
      // set is used here.
      scripting::luaSetGlobal(L, row.name);
    }
  }
}

}  // namespace brassvane::bridge
