// A real Lua state with the standard libraries, and a helper that runs a chunk.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "scripting/lua_api.h"
#include "scripting/lua_chunks.h"

namespace brassvane::scripting::lua_testing {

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

}  // namespace brassvane::scripting::lua_testing
