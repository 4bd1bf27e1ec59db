// Fresh Lua states made ready ahead of need, off the answer path: the libraries
// opened, the error handler made, a script compiled and the host functions of
// its run level registered, bound to a context that the set-up fills in. A
// set-up takes one made from exactly the bytes the script file holds now, for
// its level, so a run sees the same state as one built on the spot; each
// prepared state is handed out once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/lua_functions.h"
#include "bridge/lua_instance.h"
#include "core/records.h"

namespace brassvane::bridge {

// A state with the error handler at stack index 1 and, when `loadStatus` is 0,
// the compiled main chunk above it (else the compiler's message).
struct PreparedState {
  std::unique_ptr<LuaInstance> instance;
  int loadStatus = 0;
  std::string code;
  // When set, the level's functions of the standard table are registered,
  // bound to this context, which is empty until the set-up that takes the
  // state copies its own context into it, before anything can call them.
  std::shared_ptr<RefType> boundContext;
};

// Opens a state with the standard libraries and the error handler, then
// compiles the code.
PreparedState prepareLuaState(std::string code);

// The same, then registers the level's functions of the standard table bound
// to a context still to be filled in.
PreparedState prepareLuaState(std::string code, RunLevels level);

// At most one state ready per script file and level.
class PreparedLuaStates {
 public:
  // The state made from exactly these bytes of the file for this level, or nothing.
  std::optional<PreparedState> take(const std::string& script_file, RunLevels level,
                                    const std::string& code);
  void put(const std::string& script_file, RunLevels level, PreparedState state);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, RunLevels>, PreparedState> ready_;  // Guarded by mu_.
};

// Makes the next state for the script file and level in a thread of the
// context's page registry, started once the page's answer is out when the page
// worker asks (AfterAnswer); nothing when the context has no store or no
// registry (or is stopping).
void prepareNextLuaState(const RefType& ref, const std::string& script_file, RunLevels level);

}  // namespace brassvane::bridge
