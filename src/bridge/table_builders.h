// Host lists as new Lua tables: each builder pushes exactly one new table above
// whatever is on the stack, setting one entry per list element in list order (a
// later pair overwrites an earlier one with the same key).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "scripting/lua_api.h"

namespace brassvane::bridge {

using TextPairs = std::vector<std::pair<std::string, std::string>>;
using IntegerPairs = std::vector<std::pair<long long, long long>>;

// t[key] = value, texts as their bytes.
void pushStringTable(scripting::LuaStateRef L, const TextPairs& pairs);
// t[i] = the i-th text, i from 1.
void pushStringArray(scripting::LuaStateRef L, const std::vector<std::string>& texts);
// t[key] = value, both Lua numbers.
void pushIntegerTable(scripting::LuaStateRef L, const IntegerPairs& pairs);

// Makes room for `n` more values on the stack, or fails with a UserError.
void reserveStack(scripting::LuaStateRef L, int n);

}  // namespace brassvane::bridge
