// Request parameters handed over by scripts: an array of entry tables, each with
// the string fields "key" and "value", read into the ordered parameter list.
#pragma once

#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// Reads the params table at the absolute stack index `table_index` (the caller has
// checked that it is a table). Reading stops at the first index whose value is nil.
// Fails with UserError "Wrong types for params table", "Table keys/values are not
// strings: (KEYTYPE,VALUETYPE)" or "key or value missing from param table". Values
// above the table's index may be left on the stack.
Params readParamsTable(scripting::LuaStateRef L, int table_index);

}  // namespace brassvane::bridge
