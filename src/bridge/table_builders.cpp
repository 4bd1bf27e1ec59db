/*
 * Copies host lists into new Lua tables. Each builder reserves its stack space, creates the table
 * and fills it with raw sets, which pop what they store, so the table alone is left on top.
 */
#include "bridge/table_builders.h"

#include "core/errors.h"

namespace brassvane::bridge {

using scripting::LuaStateRef;

// The tables are new and have no metatable, so raw sets are the plain assignments
// and need no protected call each.

void reserveStack(LuaStateRef L, int n) {
  if (!scripting::luaCheckStack(L, n)) throw UserError("no room left on the Lua stack");
}

void pushStringTable(LuaStateRef L, const TextPairs& pairs) {
  // At its fullest the stack holds three new values: the table, a key and a value.
  reserveStack(L, 3);
  scripting::luaNewTable(L);
  // An absolute index still names the table while a key and a value lie above it.
  const int t = scripting::luaGetTop(L);
  for (const auto& [key, value] : pairs) {
    scripting::luaPushByteString(L, key);
    scripting::luaPushByteString(L, value);
    scripting::luaRawSet(L, t);
  }
}

void pushStringArray(LuaStateRef L, const std::vector<std::string>& texts) {
  reserveStack(L, 3);
  scripting::luaNewTable(L);
  const int t = scripting::luaGetTop(L);
  int i = 0;
  for (const std::string& text : texts) {
    scripting::luaPushByteString(L, text);
    // Raised before use, so the first text goes to index 1.
    scripting::luaRawSetI(L, t, ++i);
  }
}

void pushIntegerTable(LuaStateRef L, const IntegerPairs& pairs) {
  reserveStack(L, 3);
  scripting::luaNewTable(L);
  const int t = scripting::luaGetTop(L);
  for (const auto& [key, value] : pairs) {
    scripting::luaPushInteger(L, static_cast<scripting::LuaInteger>(key));
    scripting::luaPushInteger(L, static_cast<scripting::LuaInteger>(value));
    scripting::luaRawSet(L, t);
  }
}

}  // namespace brassvane::bridge
