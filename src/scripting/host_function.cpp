#include "scripting/host_function.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cstring>
#include <memory>

#include "scripting/state_context.h"

namespace brassvane::scripting {
namespace {

using detail::contextOf;

// Registry key (light userdata) of the metatable this binding made, so that checking a
// value allocates nothing.
char metatable_key;

// Raw access, and a table made anew for whatever is not a table: a script reaches the
// registry through debug.getregistry, where it may put any value under the name or give
// the registry a metatable, and this runs in host code, where nothing may raise.
void pushHostMetatable(lua_State* L) {
  lua_pushstring(L, kHostFunctionMetatable);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  // A fresh table without a metatable: setting its fields can only fail for memory.
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, nvmethod__gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, call_imported_function);
  lua_setfield(L, -2, "__call");
  lua_pushstring(L, kHostFunctionMetatable);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, &metatable_key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

enum class Check { kOk, kNotHostFunction, kReleased };

// Tests the value at the index like luaL_checkudata, without raising: a full userdata
// of one pointer whose metatable is ours. *key receives the pointer it holds.
Check checkHostFunction(lua_State* L, int index, const void** key) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(const void*)) {
    return Check::kNotHostFunction;
  }
  if (!lua_getmetatable(L, index)) return Check::kNotHostFunction;
  lua_pushlightuserdata(L, &metatable_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  if (!ours) return Check::kNotHostFunction;
  std::memcpy(key, lua_touserdata(L, index), sizeof *key);
  if (!contextOf(L).host_functions.contains(*key)) return Check::kReleased;
  return Check::kOk;
}

// Leaves the text on top as the error value; makes room when the stack is full.
int pushError(lua_State* L, const char* text, std::size_t length) {
  if (!lua_checkstack(L, 1)) lua_settop(L, 0);
  lua_pushlstring(L, text, length);
  return -1;
}

int pushError(lua_State* L, const std::string& text) {
  return pushError(L, text.data(), text.size());
}

struct ArgumentErrorRequest {
  int n;
  const char* message;
};

int argumentErrorHelper(lua_State* L) {
  auto* request = static_cast<ArgumentErrorRequest*>(lua_touserdata(L, 1));
  return luaL_argerror(L, request->n, request->message);
}

}  // namespace

void pushHostCallable(LuaStateRef L, std::shared_ptr<const HostCallable> callable) {
  lua_State* s = L.raw();
  if (!lua_checkstack(s, 4)) throw LuaError("stack overflow");
  const void* key = callable.get();
  auto& functions = contextOf(s).host_functions;
  functions.emplace(key, std::move(callable));
  void* block = lua_newuserdata(s, sizeof key);
  std::memcpy(block, &key, sizeof key);
  pushHostMetatable(s);
  lua_setmetatable(s, -2);
}

void reserveHostFunctions(LuaStateRef L, std::size_t count) {
  auto& functions = contextOf(L.raw()).host_functions;
  functions.reserve(functions.size() + count);
}

int raiseArgumentError(LuaStateRef L, int n, const std::string& message) {
  // luaL_argerror raises; it runs inside lua_cpcall, which leaves its message on top.
  ArgumentErrorRequest request{n, message.c_str()};
  detail::ProtectedScope scope(L.raw());
  lua_cpcall(L.raw(), argumentErrorHelper, &request);
  return -1;
}

}  // namespace brassvane::scripting

using namespace brassvane::scripting;

extern "C" int nvmethod__call(lua_State* L) noexcept {
  detail::HostScope scope(L);
  const void* key = nullptr;
  switch (checkHostFunction(L, 1, &key)) {
    case Check::kOk:
      break;
    case Check::kNotHostFunction:
      return pushError(L, std::string("bad argument #1 to '__call' (") + kHostFunctionMetatable +
                              " expected, got " + luaL_typename(L, 1) + ")");
    case Check::kReleased:
      return pushError(L, std::string("attempt to call a released host function"));
  }
  // Held for the call: a script may release the value while its function runs.
  std::shared_ptr<const HostCallable> function = contextOf(L).host_functions.at(key);
  lua_remove(L, 1);
  try {
    int results = function->call(LuaStateRef(L));
    if (results > lua_gettop(L)) {
      return pushError(L, std::string("host function returned more results than it pushed"));
    }
    return results;
  } catch (...) {
    try {
      return pushError(L, brassvane::shownFailure(std::current_exception()));
    } catch (...) {
      static const char kFallback[] = "unknown failure";
      return pushError(L, kFallback, sizeof kFallback - 1);
    }
  }
}

extern "C" int nvmethod__gc(lua_State* L) noexcept {
  const void* key = nullptr;
  if (checkHostFunction(L, 1, &key) != Check::kOk) return 0;
  // Clear the block first: a later call through this value must not find a function
  // that happens to be allocated at the same address.
  const void* none = nullptr;
  std::memcpy(lua_touserdata(L, 1), &none, sizeof none);
  contextOf(L).host_functions.erase(key);
  return 0;
}
