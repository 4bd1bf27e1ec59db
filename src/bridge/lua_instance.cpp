#include "bridge/lua_instance.h"

#include <atomic>

namespace brassvane::bridge {
namespace {

std::atomic<long long> live_states{0};

}  // namespace

LuaInstance::LuaInstance() { live_states.fetch_add(1); }

LuaInstance::~LuaInstance() { live_states.fetch_sub(1); }

long long LuaInstance::liveCount() { return live_states.load(); }

}  // namespace brassvane::bridge
