// The guard through which host functions that work on the Lua stack themselves reach
// scripts: any failure of the raw function is printed on the console as
// "lua.nv error in <name>: <text>" and raised as the Lua error <text>, where <text> is
// the failure's shown form (what(): "user error (...)", "InternalError \"...\"", ...).
#pragma once

#include <functional>
#include <string>

#include "scripting/host_function.h"
#include "scripting/lua_api.h"

namespace brassvane::scripting {

// Runs a guarded function's body; a timed function passes one that times the body and
// writes its line when the body returns normally. Failures must pass through unchanged.
using GuardTimer = std::function<int(const std::function<int()>& body)>;

// Pushes one guarded function value for the raw function; sets no global.
void pushGuardedFunction(LuaStateRef L, RawHostFunction fn, std::string name,
                         GuardTimer timer = {});

// Pushes a guarded function value and pops it into the global of that name.
void registerGuardedFunction(LuaStateRef L, const std::string& name, RawHostFunction fn,
                             GuardTimer timer = {});

}  // namespace brassvane::scripting
