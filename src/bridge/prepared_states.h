// Fresh Lua states made ready ahead of need, off the answer path: the libraries
// opened, the error handler made and a script compiled. A set-up takes one made
// from exactly the bytes the script file holds now, so a run sees the same state
// as one built on the spot; each prepared state is handed out once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/lua_instance.h"
#include "core/records.h"

namespace brassvane::bridge {

// A state with the error handler at stack index 1 and, when `loadStatus` is 0,
// the compiled main chunk above it (else the compiler's message).
struct PreparedState {
  std::unique_ptr<LuaInstance> instance;
  int loadStatus = 0;
  std::string code;
};

// Opens a state with the standard libraries and the error handler, then
// compiles the code.
PreparedState prepareLuaState(std::string code);

// At most one state ready per script file.
class PreparedLuaStates {
 public:
  // The state made from exactly these bytes of the file, or nothing.
  std::optional<PreparedState> take(const std::string& script_file, const std::string& code);
  void put(const std::string& script_file, PreparedState state);

 private:
  std::mutex mu_;
  std::map<std::string, PreparedState> ready_;  // Guarded by mu_.
};

// Makes the next state for the script file in a thread of the context's page
// registry; nothing when the context has no store or no registry (or is stopping).
void prepareNextLuaState(const RefType& ref, const std::string& script_file);

}  // namespace brassvane::bridge
