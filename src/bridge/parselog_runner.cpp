#include "bridge/parselog_runner.h"

#include <memory>
#include <string>

#include "bridge/instance_setup.h"
#include "bridge/lua_instance.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/json.h"
#include "scripting/lua_api.h"
#include "scripting/lua_chunks.h"

namespace brassvane::bridge {

namespace {

using scripting::LuaStateRef;
using scripting::LuaValueType;

// Converts the value on top of the stack and pops it. Tables are read raw.
JsonValue luaValueToJson(LuaStateRef L, size_t depth = 0) {
  if (depth > kJsonMaxDepth) throw UserError("Lua value nested too deeply for JSON");
  if (!scripting::luaCheckStack(L, 3)) throw UserError("Lua value nested too deeply for JSON");
  LuaValueType type = scripting::luaType(L, -1);
  JsonValue out;
  switch (type) {
    case LuaValueType::TNIL:
      break;
    case LuaValueType::TBOOLEAN:
      out = JsonValue::boolean(scripting::luaToBoolean(L, -1));
      break;
    case LuaValueType::TNUMBER:
      out = JsonValue::number(scripting::luaToNumber(L, -1));
      break;
    case LuaValueType::TSTRING:
      out = JsonValue::string(scripting::luaToByteString(L, -1));
      break;
    case LuaValueType::TTABLE: {
      scripting::luaRawGetI(L, -1, 1);
      bool has_first = !scripting::luaIsNil(L, -1);
      scripting::luaPop(L, 1);
      bool empty = false;
      if (!has_first) {
        scripting::luaPushNil(L);
        empty = !scripting::luaNext(L, -2);
        if (!empty) scripting::luaPop(L, 2);
      }
      if (has_first || empty) {
        JsonArray elements;
        for (int i = 1;; ++i) {
          scripting::luaRawGetI(L, -1, i);
          if (scripting::luaIsNil(L, -1)) {
            scripting::luaPop(L, 1);
            break;
          }
          elements.push_back(luaValueToJson(L, depth + 1));
        }
        out = JsonValue::array(std::move(elements));
      } else {
        JsonObject members;
        scripting::luaPushNil(L);
        while (scripting::luaNext(L, -2)) {
          LuaValueType key_type = scripting::luaType(L, -2);
          if (key_type != LuaValueType::TSTRING && key_type != LuaValueType::TNUMBER) {
            scripting::luaPop(L, 1);  // No member name for such a key: left out.
            continue;
          }
          // The name from a copy, so that the traversal goes on from the key itself.
          scripting::luaPushValue(L, -2);
          std::string name = scripting::luaToByteString(L, -1);
          scripting::luaPop(L, 1);
          JsonValue value = luaValueToJson(L, depth + 1);
          members.push_back({std::move(name), std::move(value)});
        }
        out = JsonValue::object(std::move(members));
      }
      break;
    }
    default:
      throw UserError("Unhandled type for lua_to_jsvalue: " + scripting::printedForm(type));
  }
  scripting::luaPop(L, 1);
  return out;
}

}  // namespace

ParselogResult runParselogScript(Database& db) {
  const std::string code = readScriptFile(kParselogScript);
  auto cells = std::make_shared<LogReadingCells>();
  ParselogResult result;
  {
    // Declared after the cells it uses, so it closes first, on every path.
    scripting::LuaStateOwner owner;
    LuaStateRef L = owner.get();
    scripting::luaOpenLibs(L);
    registerLogReadingFunctions(L, db, cells);
    // The handler stays at index 1 for the run.
    scripting::luaLoadString(L, kErrorHandlerChunk);
    scripting::luaPCall(L, 0, 1, 0);
    // A chunk that does not compile leaves its message, whose call then fails
    // and is reported below.
    scripting::luaLoadString(L, code);
    int status = scripting::luaPCall(L, 0, scripting::luaMultRet, 1);
    if (status == 0) {
      // With no value returned, the top is the handler, which has no JSON form.
      result.json = writeJsonValue(luaValueToJson(L));
      consoleLine("json length: " + std::to_string(result.json.size()));
    } else {
      consoleLine("lua error!");
      consoleLine("lua error, top = " + std::to_string(scripting::luaGetTop(L)));
      consoleLine("lua error: " + scripting::luaToString(L, -1));
      pushInstanceGlobal(L, "brassvane_debug_traceback");
      consoleLine("traceback: " + scripting::luaToString(L, -1));
    }
  }
  result.logInfo = cells->logInfo;
  return result;
}

}  // namespace brassvane::bridge
