// The small functions every script has: its own lua-log.txt lines and timed
// intervals, the character pane, whether the state is readable, the switch that
// blocks scripted page loads, the shutdown key, the program versions and the
// fight reset.
#pragma once

#include <string>

#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The raw Lua function brassvane_log_time_interval: arguments (label, ...,
// function); runs the function, without arguments, inside the timed interval
// "lua:" + label and returns everything above the label.
int brassvane_log_time_interval_func(const RefType& ref, scripting::LuaStateRef L);

// Registration rows of the function table.
void registerDebugPrint(scripting::LuaStateRef L, const std::string& name, const RefType& ref);
void registerLogTimeInterval(scripting::LuaStateRef L, const std::string& name, const RefType& ref);
void registerRawCharpaneText(scripting::LuaStateRef L, const std::string& name, const RefType& ref);
void registerCanReadState(scripting::LuaStateRef L, const std::string& name, const RefType& ref);
void registerBlockLuaScripting(scripting::LuaStateRef L, const std::string& name,
                               const RefType& ref);
void registerShutdownSecretKey(scripting::LuaStateRef L, const std::string& name,
                               const RefType& ref);
void registerCurrentVersion(scripting::LuaStateRef L, const std::string& name, const RefType& ref);
void registerLatestVersion(scripting::LuaStateRef L, const std::string& name, const RefType& ref);
void registerResetFightState(scripting::LuaStateRef L, const std::string& name, const RefType& ref);

}  // namespace brassvane::bridge
