// parse_table_string: the printed form of a list of text pairs turned into Lua
// source that builds the same pairs as a table, for a script to load.
#pragma once

#include <string>
#include <string_view>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// A Lua 5.1 string literal that reads back as exactly these bytes: printable ASCII
// as it is (with \" and \\), \a \b \f \n \r \t \v, and every other byte as a
// three-digit decimal escape, so that a digit after it cannot join it.
std::string luaStringLiteral(std::string_view bytes);

// "return { [1] = { key = K, value = V }, ... }" for the printed list of (text,
// text) pairs, K and V as Lua string literals. A text that does not read prints
// "parse_table_string error: " and the text in printed form, and gives "".
std::string parse_table_string(const std::string& text);

// Registration row of the function table (every level, typed, not timed).
void pushParseTableString(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
