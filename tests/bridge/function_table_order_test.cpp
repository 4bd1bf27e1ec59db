// The function table against the full list of script functions: every row is a
// known function with its run levels, in the registration order of the list
// (the common set first, then the level functions, then brassvane_debug_print).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/lua_functions.h"

namespace brassvane::bridge {
namespace {

struct Known {
  std::string name;
  RunLevels levels;
};

const std::vector<Known>& allFunctions() {
  static const std::vector<Known> all = {
      {"make_href", kAllLevels},
      {"get_semirare_encounters", kAllLevels},
      {"get_inventory_counts", kAllLevels},
      {"get_status_info", kAllLevels},
      {"json_to_table", kAllLevels},
      {"table_to_json", kAllLevels},
      {"get_item_data_by_id", kAllLevels},
      {"get_item_data_by_name", kAllLevels},
      {"get_fallback_choicespoilers", kAllLevels},
      {"get_pulverize_groups", kAllLevels},
      {"get_faxbot_monsterlist", kAllLevels},
      {"get_current_brassvane_version", kAllLevels},
      {"get_latest_brassvane_version", kAllLevels},
      {"get_shutdown_secret_key", kAllLevels},
      {"brassvane_log_time_interval", kAllLevels},
      {"can_read_state", kAllLevels},
      {"block_lua_scripting", kAllLevels},
      {"parse_table_string", kAllLevels},
      {"get_recipes", kAllLevels},
      {"get_raw_charpane_text", kAllLevels},
      {"set_state", kAutomate | kIntercept | kProcess},
      {"get_state", kAutomate | kIntercept | kPrinter | kProcess},
      {"submit_page", kAutomate | kIntercept},
      {"async_submit_page", kAutomate | kIntercept},
      {"reset_fight_state", kPrinter | kProcess},
      {"get_api_itemid_info", kAutomate | kIntercept | kPrinter | kProcess},
      {"get_character_name", kWhenever},
      {"get_player_id", kWhenever},
      {"set_chat_state", kWhenever},
      {"get_chat_state", kWhenever},
      {"brassvane_debug_print", kAllLevels},
  };
  return all;
}

TEST(FunctionTable, RowsAreKnownFunctionsInRegistrationOrder) {
  const std::vector<Known>& all = allFunctions();
  size_t next = 0;
  for (const LuaFunctionRow& row : luaFunctionTable()) {
    SCOPED_TRACE(row.name);
    size_t at = next;
    while (at < all.size() && all[at].name != row.name) ++at;
    ASSERT_LT(at, all.size()) << "unknown, repeated or out of order";
    EXPECT_EQ(row.levels, all[at].levels);
    next = at + 1;
  }
  // Every known function has its row: none is lost from the table.
  EXPECT_EQ(luaFunctionTable().size(), all.size());
}

}  // namespace
}  // namespace brassvane::bridge
