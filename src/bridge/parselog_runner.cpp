#include "bridge/parselog_runner.h"

#include <memory>
#include <string>

#include "bridge/instance_setup.h"
#include "bridge/json_conversion.h"
#include "bridge/lua_instance.h"
#include "core/console.h"
#include "core/json.h"
#include "scripting/lua_api.h"
#include "scripting/lua_chunks.h"

namespace brassvane::bridge {

ParselogResult runParselogScript(Database& db) {
  const std::string code = readScriptFile(kParselogScript);
  auto cells = std::make_shared<LogReadingCells>();
  ParselogResult result;
  {
    // Declared after the cells it uses, so it closes first, on every path.
    scripting::LuaStateOwner owner;
    scripting::LuaStateRef L = owner.get();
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
      result.json = writeJsonValue(lua_to_jsvalue(L));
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
