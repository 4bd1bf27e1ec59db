// The script functions that give the character's status and inventory counts from
// the session's status reply, fetched first when the session holds none.
#pragma once

#include <string>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The raw Lua functions; arguments are ignored. get_status_info: the reply's
// "status" member as a Lua value. get_inventory_counts: t[item id] = count.
int get_status_info(const RefType& ref, scripting::LuaStateRef L);
int get_inventory_counts(const RefType& ref, scripting::LuaStateRef L);

// Registration rows of the function table (every level, each call timed).
void pushGetStatusInfo(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushGetInventoryCounts(scripting::LuaStateRef L, const std::string& name,
                            const SharedRef& ref);

}  // namespace brassvane::bridge
