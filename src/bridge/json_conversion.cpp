#include "bridge/json_conversion.h"

#include <unordered_set>
#include <utility>

#include "bridge/lua_functions.h"
#include "bridge/table_builders.h"
#include "core/errors.h"
#include "scripting/stack_value.h"
#include "scripting/stop_hook.h"

namespace brassvane::bridge {

using scripting::LuaStateRef;
using scripting::LuaValueType;

namespace {

const std::string kTooDeep =
    "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";

// Room for what one level of a conversion keeps on the stack: the table, a key, a
// value and a copy of the key (or the metatable).
constexpr int kLevelSlots = 4;

// depth counts the arrays and objects around the value.
void pushJson(LuaStateRef L, const JsonValue& value, size_t depth) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: scripting::luaPushNil(L); return;
    case JsonValue::Kind::Bool: scripting::luaPushBoolean(L, *value.getBool()); return;
    case JsonValue::Kind::Number:
      scripting::luaPushNumber(L, value.getNumber()->toDouble());
      return;
    case JsonValue::Kind::String: scripting::luaPushByteString(L, *value.getString()); return;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
  if (depth >= kJsonMaxDepth) throw UserError("jsvalueToLua: " + kTooDeep);
  reserveStack(L, kLevelSlots);
  // A fresh table has no metatable, so raw sets are the plain assignments.
  scripting::luaNewTable(L);
  const int t = scripting::luaGetTop(L);
  if (const JsonArray* elements = value.getArray()) {
    int i = 0;
    for (const JsonValue& element : *elements) {
      ++i;
      pushJson(L, element, depth + 1);
      scripting::luaRawSetI(L, t, i);
    }
    return;
  }
  for (const JsonMember& member : *value.getObject()) {
    scripting::luaPushByteString(L, member.name);
    pushJson(L, member.value, depth + 1);
    scripting::luaRawSet(L, t);
  }
}

// One conversion of a Lua value: the tables on the path from the top value down
// (to refuse a table that contains itself), and whether script code has run.
class LuaToJson {
 public:
  explicit LuaToJson(LuaStateRef L) : L_(L) {}

  // Converts the value on top and pops it; depth counts the tables around it.
  JsonValue convertTop(size_t depth) {
    LuaValueType type =
        scripting::luaGetTop(L_) == 0 ? LuaValueType::TNONE : scripting::luaType(L_, -1);
    JsonValue result;
    switch (type) {
      case LuaValueType::TNIL: break;
      case LuaValueType::TBOOLEAN:
        result = JsonValue::boolean(scripting::luaToBoolean(L_, -1));
        break;
      case LuaValueType::TNUMBER: result = number(scripting::luaToNumber(L_, -1)); break;
      case LuaValueType::TSTRING:
        result = JsonValue::string(scripting::luaToByteString(L_, -1));
        break;
      case LuaValueType::TTABLE: result = table(depth + 1); break;
      default: throw UserError("Unhandled type for lua_to_jsvalue: " + printedForm(type));
    }
    scripting::luaPop(L_, 1);
    return result;
  }

 private:
  static JsonValue number(double n) {
    try {
      return JsonValue::number(n);
    } catch (const JsonError&) {
      throw UserError("lua_to_jsvalue: the number " + std::to_string(n) + " has no JSON form");
    }
  }

  // The table on top, left in place.
  JsonValue table(size_t depth) {
    if (depth > kJsonMaxDepth) throw UserError("lua_to_jsvalue: tables " + kTooDeep);
    reserveStack(L_, kLevelSlots);
    const int t = scripting::luaGetTop(L_);
    const void* identity = scripting::luaToPointer(L_, t);
    if (!open_.insert(identity).second) {
      throw UserError("lua_to_jsvalue: a table contains itself");
    }
    const bool has_metatable = scripting::luaGetMetatable(L_, t);
    if (has_metatable) scripting::luaPop(L_, 1);

    scripting::luaPushInteger(L_, 1);
    get(t, has_metatable);
    bool is_array = !scripting::luaIsNil(L_, -1);
    scripting::luaPop(L_, 1);
    if (!is_array) {
      scripting::luaPushNil(L_);
      if (next(t, has_metatable)) {
        scripting::luaPop(L_, 2);
      } else {
        is_array = true;  // The empty table.
      }
    }
    JsonValue result = is_array ? array(t, has_metatable, depth) : object(t, has_metatable, depth);
    open_.erase(identity);
    return result;
  }

  JsonValue array(int t, bool has_metatable, size_t depth) {
    JsonArray elements;
    for (scripting::LuaInteger i = 1;; ++i) {
      scripting::luaPushInteger(L_, i);
      get(t, has_metatable);
      if (scripting::luaIsNil(L_, -1)) {
        scripting::luaPop(L_, 1);
        break;
      }
      elements.push_back(convertTop(depth));
    }
    return JsonValue::array(std::move(elements));
  }

  JsonValue object(int t, bool has_metatable, size_t depth) {
    JsonObject members;
    scripting::luaPushNil(L_);
    while (next(t, has_metatable)) {
      std::string name = keyName();
      members.push_back(JsonMember{std::move(name), convertTop(depth)});
    }
    return JsonValue::object(std::move(members));
  }

  // The member name of the key below the value on top. A number key is named by
  // Lua's own number-to-text conversion, made on a copy so that the traversal
  // goes on from the key unchanged.
  std::string keyName() {
    LuaValueType type = scripting::luaType(L_, -2);
    if (type == LuaValueType::TSTRING) return scripting::luaToByteString(L_, -2);
    if (type != LuaValueType::TNUMBER) {
      throw UserError("Unhandled key type for lua_to_jsvalue: " + printedForm(type));
    }
    scripting::luaPushValue(L_, -2);
    std::string name = scripting::luaToByteString(L_, -1);
    scripting::luaPop(L_, 1);
    return name;
  }

  // t[key] for the key on top, replaced by the value.
  void get(int t, bool has_metatable) {
    if (has_metatable) {
      // Its __index may run script code, which may change any table we are reading.
      script_ran_ = true;
      scripting::failOnceLuaCodeStopped();
      scripting::luaGetTable(L_, t);
    } else {
      scripting::luaRawGet(L_, t);
    }
  }

  // One traversal step from the key on top. Raw while no script code has run, so no
  // key can have left the table under the traversal; protected otherwise.
  bool next(int t, bool has_metatable) {
    if (has_metatable || script_ran_) return scripting::luaNext(L_, t);
    return scripting::luaRawNext(L_, t);
  }

  LuaStateRef L_;
  std::unordered_set<const void*> open_;
  bool script_ran_ = false;
};

}  // namespace

void jsvalueToLua(LuaStateRef L, const JsonValue& value) {
  const int top = scripting::luaGetTop(L);
  try {
    pushJson(L, value, 0);
  } catch (...) {
    scripting::luaSetTop(L, top);
    throw;
  }
}

JsonValue lua_to_jsvalue(LuaStateRef L) { return LuaToJson(L).convertTop(0); }

int json_to_table(LuaStateRef L) {
  std::optional<std::string> text = scripting::readFromStack<std::string>(L, 1);
  if (!text) throw UserError("Wrong parameters to json_to_table");
  JsonValue value;
  try {
    value = readJson(*text);
  } catch (const JsonError& e) {
    throw UserError(std::string("json_to_table: ") + e.what());
  }
  jsvalueToLua(L, value);
  return 1;
}

int table_to_json(LuaStateRef L) {
  JsonValue value = lua_to_jsvalue(L);
  std::string text;
  try {
    text = writeJson(value);
  } catch (const JsonError& e) {
    throw UserError(std::string("table_to_json: ") + e.what());
  }
  scripting::luaPushByteString(L, text);
  return 1;
}

void pushJsonToTable(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, json_to_table);
}

void pushTableToJson(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  pushTimedGuardedFunction(L, name, ref, table_to_json);
}

}  // namespace brassvane::bridge
