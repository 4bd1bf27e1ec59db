/*
 * Loads Lua chunks onto the stack, dumps functions back to bytes and calls functions in protected
 * mode. Loading and calling report Lua failures as a status with the message on the stack, while
 * unreadable files, failed dumps and failed global lookups throw. Loads and calls hold a
 * ProtectedScope, so the collector runs meanwhile.
 */
#include "scripting/lua_chunks.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <fstream>
#include <iterator>

#include "scripting/state_context.h"

namespace brassvane::scripting {
namespace {

struct ReaderState {
  const std::string* chunk;
  bool done;
};

// Gives the whole chunk at the first call and null at the second, which lua_load takes as the end.
// The bytes are not copied, so the string must outlive the load.
const char* readWhole(lua_State*, void* data, std::size_t* size) {
  auto* state = static_cast<ReaderState*>(data);
  if (state->done) {
    *size = 0;
    return nullptr;
  }
  state->done = true;
  *size = state->chunk->size();
  return state->chunk->data();
}

struct WriterState {
  std::string out;
  bool failed = false;
};

int appendPiece(lua_State*, const void* piece, std::size_t size, void* data) {
  auto* state = static_cast<WriterState*>(data);
  // An exception must not unwind the library's C frames, so it becomes a flag and a nonzero result
  // that stops the dump; luaDump throws afterwards.
  try {
    state->out.append(static_cast<const char*>(piece), size);
    return 0;
  } catch (...) {
    state->failed = true;
    return 1;
  }
}

}  // namespace

int luaLoadString(LuaStateRef L, const std::string& chunk) {
  detail::ProtectedScope scope(L.raw());
  return luaL_loadbuffer(L.raw(), chunk.data(), chunk.size(), chunk.c_str());
}

int luaLoad(LuaStateRef L, const std::string& chunk, const std::string& chunk_name) {
  ReaderState reader{&chunk, false};
  detail::ProtectedScope scope(L.raw());
  return lua_load(L.raw(), readWhole, &reader, chunk_name.c_str());
}

int luaLoadFile(LuaStateRef L, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UserError(path + ": the file cannot be read");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UserError(path + ": the file cannot be read");
  return luaLoad(L, bytes, path);
}

std::string luaDump(LuaStateRef L) {
  WriterState writer;
  lua_dump(L.raw(), appendPiece, &writer);
  if (writer.failed) throw std::bad_alloc();
  return writer.out;
}

int luaPCall(LuaStateRef L, int nargs, int nresults, int handler) {
  detail::ProtectedScope scope(L.raw());
  return lua_pcall(L.raw(), nargs, nresults, handler);
}

int luaPCallNoHandler(LuaStateRef L, int nargs, int nresults) {
  return luaPCall(L, nargs, nresults, 0);
}

void luaGetDottedGlobal(LuaStateRef L, const std::string& name) {
  if (name.empty()) throw UserError("No global name given");
  int top = luaGetTop(L);
  try {
    std::size_t start = 0;
    std::size_t dot = name.find('.');
    luaGetGlobal(L, std::string_view(name).substr(0, dot));
    // For "string.format" the first dot is at 6, so "string" is already pushed; start becomes 7,
    // and with no further dot the npos length takes "format" to the end.
    while (dot != std::string::npos) {
      start = dot + 1;
      dot = name.find('.', start);
      std::size_t length = dot == std::string::npos ? std::string::npos : dot - start;
      luaGetField(L, -1, std::string_view(name).substr(start, length));
      luaRemove(L, -2);
    }
  } catch (...) {
    luaSetTop(L, top);
    throw;
  }
}

}  // namespace brassvane::scripting
