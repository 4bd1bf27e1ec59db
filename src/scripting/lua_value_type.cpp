/*
 * Converts Lua type codes to the enum, refusing codes out of range, and prints types and collector
 * commands from name tables kept in enum order.
 */
#include "scripting/lua_value_type.h"

namespace brassvane::scripting {

std::optional<LuaValueType> luaValueTypeFromCode(int code) {
  if (code < -1 || code > 8) return std::nullopt;
  return static_cast<LuaValueType>(code);
}

std::string printedForm(LuaValueType t) {
  static const char* const kNames[] = {"TNONE",   "TNIL",   "TBOOLEAN",  "TLIGHTUSERDATA",
                                       "TNUMBER", "TSTRING", "TTABLE",   "TFUNCTION",
                                       "TUSERDATA", "TTHREAD"};
  // TNONE is -1, so the index is shifted by one: TSTRING, code 4, reads entry 5.
  return kNames[luaValueTypeCode(t) + 1];
}

std::string printedForm(GCCONTROL c) {
  static const char* const kNames[] = {"GCSTOP",  "GCRESTART", "GCCOLLECT",  "GCCOUNT",
                                       "GCCOUNTB", "GCSTEP",   "GCSETPAUSE", "GCSETSTEPMUL"};
  return kNames[static_cast<int>(c)];
}

}  // namespace brassvane::scripting
