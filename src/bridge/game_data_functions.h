// The script functions that give the cached game data: recipes, the fax monster
// list, pulverize groups, fallback choice spoilers, semirare encounters and the
// item data. Every call reads its cache file anew, except the item data, which a
// session reads once.
#pragma once

#include <string>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The whole text of "cache/data/recipes", unparsed.
std::string get_recipes();

// The raw Lua functions; the ones without arguments ignore what they are given.
int get_faxbot_monsterlist(scripting::LuaStateRef L);
int get_pulverize_groups(scripting::LuaStateRef L);
int get_fallback_choicespoilers(scripting::LuaStateRef L);
int get_semirare_encounters(scripting::LuaStateRef L);
// Argument 1 as a name (string or number) or an id (number or numeric string); no
// result for a missing or ill-typed argument and for an unknown item.
int get_item_data_by_name(const RefType& ref, scripting::LuaStateRef L);
int get_item_data_by_id(const RefType& ref, scripting::LuaStateRef L);

// Registration rows of the function table (every level, each call timed).
void pushGetRecipes(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushGetFaxbotMonsterlist(scripting::LuaStateRef L, const std::string& name,
                              const SharedRef& ref);
void pushGetPulverizeGroups(scripting::LuaStateRef L, const std::string& name,
                            const SharedRef& ref);
void pushGetFallbackChoicespoilers(scripting::LuaStateRef L, const std::string& name,
                                   const SharedRef& ref);
void pushGetSemirareEncounters(scripting::LuaStateRef L, const std::string& name,
                               const SharedRef& ref);
void pushGetItemDataByName(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushGetItemDataById(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
