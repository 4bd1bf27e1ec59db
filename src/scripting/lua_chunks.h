// Loading Lua code and calling it in protected mode, and typed calls of Lua functions
// from the host. Chunks are loaded as their bytes, whole (a zero byte does not end them).
#pragma once

#include <string>

#include "core/errors.h"
#include "scripting/lua_api.h"
#include "scripting/stack_value.h"

namespace brassvane::scripting {

// Status: 0 pushes the compiled chunk; otherwise (3 syntax error, 4 memory) the message.
// The chunk's name in messages is the chunk text itself.
int luaLoadString(LuaStateRef L, const std::string& chunk);
// Loads through a reader with the given chunk name.
int luaLoad(LuaStateRef L, const std::string& chunk, const std::string& chunk_name);
// Reads the file as bytes (UserError when it cannot be read) and loads it named by its path.
int luaLoadFile(LuaStateRef L, const std::string& path);
// The bytes of the Lua function on top; empty when it is not a Lua function.
std::string luaDump(LuaStateRef L);

// Calls the function below the nargs arguments on top; the status is the library's
// (0, 2 runtime error, 4 memory, 5 error in the handler), with the error value on top
// after a failure. handler is the stack index of the message handler, 0 for none.
int luaPCall(LuaStateRef L, int nargs, int nresults, int handler);
int luaPCallNoHandler(LuaStateRef L, int nargs, int nresults);

// Pushes the value of a dotted global name ("string.format"); throws UserError for an
// empty name and LuaError when a part cannot be indexed.
void luaGetDottedGlobal(LuaStateRef L, const std::string& name);

namespace detail {
template <typename... Args>
void callLua(LuaStateRef L, const std::string& name, int nresults, const Args&... args) {
  luaGetDottedGlobal(L, name);
  (pushOnStack<Args>(L, args), ...);
  if (luaPCall(L, static_cast<int>(sizeof...(Args)), nresults, 0) != 0) {
    std::string error = luaToString(L, -1);
    luaPop(L, 1);
    throw UserError(error);
  }
}
}  // namespace detail

// Calls a global Lua function with typed arguments; failures are UserError with the
// Lua error text, or "Incorrect result type (...)" for a result of another type.
template <typename... Args>
void callLuaProcedure(LuaStateRef L, const std::string& name, const Args&... args) {
  detail::callLua(L, name, 0, args...);
}

template <typename R, typename... Args>
R callLuaFunction(LuaStateRef L, const std::string& name, const Args&... args) {
  detail::callLua(L, name, 1, args...);
  std::optional<R> result = readFromStack<R>(L, -1);
  if (!result) {
    std::string refusal = refusalText<R>(L, -1);
    luaPop(L, 1);
    throw UserError("Incorrect result type (" + refusal + ")");
  }
  luaPop(L, 1);
  return *result;
}

}  // namespace brassvane::scripting
