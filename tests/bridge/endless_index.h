// An __index written in C that never gives nil, for the host loops that read a table
// through its metamethods until nil: no Lua code runs in them, so only the loop itself
// can notice the stop. Each call gives a new params entry, {key = "k", value = "v"};
// the 100th call stops Lua code, and the 100000th gives nil, so that a loop that misses
// the stop still ends.
#pragma once

#include "scripting/lua_api.h"
#include "scripting/stop_hook.h"

namespace brassvane::bridge::bridge_testing {

class EndlessIndex {
 public:
  static constexpr int kStopAt = 100;
  static constexpr int kNilAt = 100000;

  // Sets the global `endless`: a table whose __index is the C function.
  explicit EndlessIndex(scripting::LuaStateRef L) {
    calls_ = 0;
    scripting::luaNewTable(L);
    scripting::luaNewTable(L);
    scripting::luaPushCFunction(L, &EndlessIndex::index);
    scripting::luaSetField(L, -2, "__index");
    scripting::luaSetMetatable(L, -2);
    scripting::luaSetGlobal(L, "endless");
  }
  ~EndlessIndex() { allow_lua_code(); }
  EndlessIndex(const EndlessIndex&) = delete;
  EndlessIndex& operator=(const EndlessIndex&) = delete;

  static int calls() { return calls_; }

 private:
  static int index(lua_State* raw) {
    scripting::LuaStateRef L(raw);
    if (++calls_ == kStopAt) stop_lua_code();
    if (calls_ >= kNilAt) {
      scripting::luaPushNil(L);
      return 1;
    }
    scripting::luaNewTable(L);
    scripting::luaPushString(L, "k");
    scripting::luaSetField(L, -2, "key");
    scripting::luaPushString(L, "v");
    scripting::luaSetField(L, -2, "value");
    return 1;
  }

  static inline int calls_ = 0;
};

}  // namespace brassvane::bridge::bridge_testing
