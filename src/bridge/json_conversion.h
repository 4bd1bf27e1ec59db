// Conversion between JSON values and Lua values, and the script functions
// json_to_table and table_to_json built on it. Texts cross as their bytes; nesting
// is bounded by the JSON depth limit in both directions.
#pragma once

#include <string>

#include "bridge/shared_ref.h"
#include "core/json.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// Pushes exactly one value: nil, a boolean, the number nearest to the JSON number,
// a string, or a new table (arrays at keys 1..n, objects keyed by member name, the
// later of two equal names winning, null members and elements left out). Fails
// with a UserError when the value nests deeper than kJsonMaxDepth or the Lua stack
// cannot grow; the stack is then left as it was.
void jsvalueToLua(scripting::LuaStateRef L, const JsonValue& value);

// Converts the value on top of the stack, pops it and returns its JSON value. A
// table whose key 1 is set, or an empty table, is an array of entries 1..n; any
// other table is an object in traversal order. Plain tables are read raw; a table
// with a metatable is read through protected calls, so its failing metamethods
// are ordinary failures. Fails with a UserError for a value without a JSON form
// (function, userdata, thread, an infinite or not-a-number number, a key that is
// neither a string nor a number), for a table that contains itself, and for
// nesting deeper than kJsonMaxDepth; the stack is then unspecified.
JsonValue lua_to_jsvalue(scripting::LuaStateRef L);

// The raw Lua functions. json_to_table: argument 1 (a string or number) read as
// strict JSON, one table result. table_to_json: the value on top as compact JSON
// text (a value that is not a table as a one-element array), one string result.
int json_to_table(scripting::LuaStateRef L);
int table_to_json(scripting::LuaStateRef L);

// Registration rows of the function table (every level, timed).
void pushJsonToTable(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);
void pushTableToJson(scripting::LuaStateRef L, const std::string& name, const SharedRef& ref);

}  // namespace brassvane::bridge
