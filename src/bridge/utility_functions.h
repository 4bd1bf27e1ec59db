// The small functions every script has: its own lua-log.txt lines and timed
// intervals, the character pane, whether the state is readable, the switch that
// blocks scripted page loads, the shutdown key, the program versions and the
// fight reset.
#pragma once

#include <string>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The raw Lua function brassvane_log_time_interval: arguments (label, ...,
// function); runs the function, without arguments, inside the timed interval
// "lua:" + label and returns everything above the label.
int brassvane_log_time_interval_func(const RefType& ref, scripting::LuaStateRef L);

// Registration rows of the function table.
void pushDebugPrint(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushLogTimeInterval(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushRawCharpaneText(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushCanReadState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushBlockLuaScripting(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushShutdownSecretKey(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushCurrentVersion(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushLatestVersion(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushResetFightState(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
