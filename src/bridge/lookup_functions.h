// Facts that a page does not hold, asked of the game server for scripts: an
// item's API description (started at once, collected through a callback) and the
// player id of a character name.
#pragma once

#include <string>

#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The player id of the character as decimal digits, "-1" unless the game's
// answer holds exactly one player link.
std::string get_player_id(const RefType& ref, const std::string& name);

// Registration rows of the function table.
void registerPlayerId(scripting::LuaStateRef L, const std::string& name, const RefType& ref);

}  // namespace brassvane::bridge
