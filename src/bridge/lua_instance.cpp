/*
 * Keeps a process-wide atomic count, raised by each construction and lowered by each destruction,
 * and reaches globals through the globals pseudo-index.
 */
#include "bridge/lua_instance.h"

#include <atomic>

namespace brassvane::bridge {
namespace {

std::atomic<long long> live_states{0};

}  // namespace

LuaInstance::LuaInstance() { live_states.fetch_add(1); }

LuaInstance::~LuaInstance() { live_states.fetch_sub(1); }

long long LuaInstance::liveCount() { return live_states.load(); }

void pushInstanceGlobal(scripting::LuaStateRef L, const char* name) {
  scripting::luaPushString(L, name);
  scripting::luaRawGet(L, scripting::luaGlobalsIndex);
}

// The name goes in beneath the value because a raw set expects the key below it.
void setInstanceGlobal(scripting::LuaStateRef L, const char* name) {
  scripting::luaPushString(L, name);
  scripting::luaInsert(L, -2);
  scripting::luaRawSet(L, scripting::luaGlobalsIndex);
}

}  // namespace brassvane::bridge
