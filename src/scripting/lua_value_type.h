// The Lua value types as the binding names them, and the garbage-collector commands.
#pragma once

#include <optional>
#include <string>

namespace brassvane::scripting {

// Values are the library's type codes; TNONE (-1) is the type of an index above the top.
enum class LuaValueType {
  TNONE = -1,
  TNIL = 0,
  TBOOLEAN = 1,
  TLIGHTUSERDATA = 2,
  TNUMBER = 3,
  TSTRING = 4,
  TTABLE = 5,
  TFUNCTION = 6,
  TUSERDATA = 7,
  TTHREAD = 8,
};

constexpr int luaValueTypeCode(LuaValueType t) { return static_cast<int>(t); }
// Absent for a code outside -1..8 (the library never gives one).
std::optional<LuaValueType> luaValueTypeFromCode(int code);
// The printed form: the value's own name, "TNONE" ... "TTHREAD".
std::string printedForm(LuaValueType t);

// The commands of lua_gc; the code is the position.
enum class GCCONTROL {
  GCSTOP = 0,
  GCRESTART = 1,
  GCCOLLECT = 2,
  GCCOUNT = 3,
  GCCOUNTB = 4,
  GCSTEP = 5,
  GCSETPAUSE = 6,
  GCSETSTEPMUL = 7,
};

std::string printedForm(GCCONTROL c);

}  // namespace brassvane::scripting
