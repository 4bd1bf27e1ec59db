// Internal to the binding: what the binding keeps per Lua state (reached through the
// state's allocator data) and the scopes that track whether a Lua error may be raised.
#pragma once

extern "C" {
#include <lua.h>
}

#include <memory>
#include <unordered_map>

#include "scripting/host_function.h"

namespace brassvane::scripting::detail {

struct StateContext {
  // True while a Lua error raised now would land in a protected call with no host
  // frame in between (Lua code runs inside a protected call).
  bool raise_safe = true;
  // Whether the binding has the collector running (it does only inside protected calls).
  bool collecting = true;
  // True while the binding runs a C function of its own in a protected call made
  // between a script's runs (a collection): its call and return are no events of
  // the script's, and its hook does not see them.
  bool hooks_hidden = false;
  // Every live host function of the state, by the pointer its userdata holds. A userdata
  // is accepted only when the pointer it holds is here; whatever the collector has not
  // released by the time the state closes is released with the context.
  std::unordered_map<const void*, std::shared_ptr<const HostCallable>> host_functions;
};

StateContext& contextOf(lua_State* L);

// Around every protected call the binding makes: errors land in that call, and the
// collector runs.
class ProtectedScope {
 public:
  explicit ProtectedScope(lua_State* L);
  ~ProtectedScope();
  ProtectedScope(const ProtectedScope&) = delete;
  ProtectedScope& operator=(const ProtectedScope&) = delete;

 private:
  lua_State* L_;
  bool was_raise_safe_;
  bool was_collecting_;
};

// Around host code called from Lua: no error may be raised, the collector pauses.
class HostScope {
 public:
  explicit HostScope(lua_State* L);
  ~HostScope();
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;

 private:
  lua_State* L_;
  bool was_raise_safe_;
  bool was_collecting_;
};

// Calls the function below the top nargs values in protected mode with the collector
// running; on an error pops it and throws LuaError with its text.
void protectedCall(lua_State* L, int nargs, int nresults);

// The text of the value at the index: its bytes for a string or number, else the fixed
// "(error object is a <type> value)".
std::string valueText(lua_State* L, int index);

}  // namespace brassvane::scripting::detail
