// The run levels and the table of Lua-visible host functions: which functions an
// instance of each level gets, in registration order. Each function module adds
// its rows to the table in lua_functions.cpp once the function works.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records.h"
#include "scripting/guarded_function.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// A set of run levels, one bit each.
using RunLevels = unsigned;
inline constexpr RunLevels kAutomate = 1u << 0;
inline constexpr RunLevels kIntercept = 1u << 1;
inline constexpr RunLevels kPrinter = 1u << 2;
inline constexpr RunLevels kProcess = 1u << 3;
inline constexpr RunLevels kWhenever = 1u << 4;
inline constexpr RunLevels kAllLevels = kAutomate | kIntercept | kPrinter | kProcess | kWhenever;

// The level of an exact (case-sensitive) level name: "automate", "intercept",
// "printer", "process" or "whenever"; nothing for any other text.
std::optional<RunLevels> runLevelFromName(std::string_view name);

// Registers one function as the global `name` of the state, bound to the context.
// The context reference is valid only during the call: keep a copy.
using RegisterFunction = void (*)(scripting::LuaStateRef L, const std::string& name,
                                  const RefType& ref);

struct LuaFunctionRow {
  std::string name;
  RunLevels levels;
  RegisterFunction registerFunction;
};

// The rows in registration order: the functions common to every level first, then
// the level-specific ones, then brassvane_debug_print. An instance of a level gets
// exactly the rows whose levels include it, in this order.
std::span<const LuaFunctionRow> luaFunctionTable();

// Registers, in table order, every row that the level has.
void registerLuaFunctions(scripting::LuaStateRef L, RunLevels level, const RefType& ref,
                          std::span<const LuaFunctionRow> table);

// The timer of a guarded function that writes "[%8.1fms] " + label to lua-log.txt
// through the context's log channel when the body returns; a failing body writes
// nothing.
scripting::GuardTimer luaCallTimer(const RefType& ref, std::string label);

// Registers a raw function as the guarded global `name` whose calls are timed in
// lua-log.txt under that same name.
void registerTimedGuardedFunction(scripting::LuaStateRef L, const std::string& name,
                                  const RefType& ref, scripting::RawHostFunction fn);

}  // namespace brassvane::bridge
