// One Lua state prepared for one script file at one run level, with the lock that
// keeps two runs off it at the same time. The state is closed when the instance is
// destroyed: the cache and every run share it through std::shared_ptr, so an
// instance that leaves the cache lives until its last run ends.
#pragma once

#include <mutex>

#include "scripting/lua_api.h"

namespace brassvane::bridge {

class LuaInstance {
 public:
  // Opens a new state (InternalError when the library cannot make one).
  LuaInstance();
  ~LuaInstance();
  LuaInstance(const LuaInstance&) = delete;
  LuaInstance& operator=(const LuaInstance&) = delete;

  scripting::LuaStateRef state() const { return owner_.get(); }
  // Held for the whole of one run on a cached instance.
  std::mutex& runLock() { return run_lock_; }

  // The number of states the bridge has opened and not yet closed, process-wide.
  static long long liveCount();

 private:
  scripting::LuaStateOwner owner_;
  std::mutex run_lock_;
};

// The instance's own globals (the stored entry function, the traceback) are read
// and written raw, so that a script that puts a metatable on its globals (a strict
// mode) cannot make these steps raise.
void pushInstanceGlobal(scripting::LuaStateRef L, const char* name);
// Pops the value on top into the global.
void setInstanceGlobal(scripting::LuaStateRef L, const char* name);

}  // namespace brassvane::bridge
