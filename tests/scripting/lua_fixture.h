// A real Lua state with the standard libraries, and a helper that runs a chunk.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "scripting/lua_api.h"
#include "scripting/lua_chunks.h"

namespace brassvane::scripting::lua_testing {

// Runs the chunk in a state of the bare C API and gives its first result as text, or
// the error text prefixed with "error: ". The stack is left empty.
inline std::string runInState(lua_State* l, const std::string& code) {
  int status = luaL_loadbuffer(l, code.data(), code.size(), code.c_str());
  if (status == 0) status = lua_pcall(l, 0, 1, 0);
  size_t len = 0;
  const char* text = lua_tolstring(l, -1, &len);
  std::string out = (status == 0 ? "" : "error: ") + std::string(text ? text : "", len);
  lua_settop(l, 0);
  return out;
}

class LuaFixture : public ::testing::Test {
 protected:
  LuaFixture() { luaOpenLibs(L); }

  // Runs the chunk in protected mode and gives its first result as text, or the error
  // text prefixed with "error: ". The stack is left as it was.
  std::string run(const std::string& code) {
    int top = luaGetTop(L);
    std::string out;
    int status = luaLoadString(L, code);
    if (status == 0) status = luaPCall(L, 0, 1, 0);
    out = (status == 0 ? "" : "error: ") + luaToString(L, -1);
    luaSetTop(L, top);
    return out;
  }

  // Runs the chunk for its effects: "" on success, else the error text.
  std::string exec(const std::string& code) {
    int top = luaGetTop(L);
    int status = luaLoadString(L, code);
    if (status == 0) status = luaPCall(L, 0, 0, 0);
    std::string out = status == 0 ? "" : luaToString(L, -1);
    luaSetTop(L, top);
    return out;
  }

  LuaStateOwner owner_;
  LuaStateRef L = owner_.get();
};

// The program's state beside a bare state with only the library's standard libraries,
// for tests that expect what plain Lua 5.1 gives.
class LibraryFixture : public LuaFixture {
 protected:
  LibraryFixture() : library_(luaL_newstate(), lua_close) { luaL_openlibs(library_.get()); }

  // The chunk's first result in the bare library state, as run gives it.
  std::string runInLibrary(const std::string& code) { return runInState(library_.get(), code); }

  std::unique_ptr<lua_State, decltype(&lua_close)> library_;
};

}  // namespace brassvane::scripting::lua_testing
