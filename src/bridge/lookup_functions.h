// Facts that a page does not hold, asked of the game server for scripts: an
// item's API description (started at once, collected through a callback) and the
// player id of a character name.
#pragma once

#include <string>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The player id of the character as decimal digits, "-1" unless the game's
// answer holds exactly one player link.
std::string get_player_id(const RefType& ref, const std::string& name);

// The raw Lua function get_api_itemid_info: argument 1 read as an integer. Queues
// the item query and returns the callback "get_api_itemid_info_callback", which
// waits for the answer and gives it as a Lua value (the same answer on every
// call). No integer argument (none, not numeric, NaN, infinite, out of range):
// no result and nothing requested.
int get_api_itemid_info_func(const RefType& ref, scripting::LuaStateRef L);

// Registration rows of the function table.
void pushApiItemInfo(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushPlayerId(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
