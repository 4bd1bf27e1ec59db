/*
 * Registers small helper functions with a Lua state. Those with fixed arguments and a single
 * result or none mostly go through pushHostFunction, which deals in C++ values; the guarded ones
 * work on the Lua stack themselves and return their number of results. Functions that need the
 * request context capture the shared reference, so it lives as long as they do.
 */
#include "bridge/utility_functions.h"

#include <optional>

#include "bridge/lua_functions.h"
#include "client/player_lookup.h"
#include "core/errors.h"
#include "core/text_log.h"
#include "gamedata/version_texts.h"
#include "scripting/guarded_function.h"
#include "scripting/host_function.h"
#include "scripting/lua_chunks.h"
#include "scripting/stack_value.h"
#include "state/state_variables.h"

namespace brassvane::bridge {

using scripting::LuaStateRef;

int brassvane_log_time_interval_func(const RefType& ref, LuaStateRef L) {
  // Both slots are looked at only once they are known to exist.
  if (scripting::luaGetTop(L) < 2) {
    throw UserError("Not enough parameters to brassvane_log_time_interval");
  }
  std::optional<std::string> label = scripting::readFromStack<std::string>(L, 1);
  if (!label) throw UserError("Wrong parameters to brassvane_log_time_interval");
  // With the label gone, the function on top is called and its results take its place. For (label,
  // f) with two results the top ends at 2; for (label, x, f) the x stays below the results and is
  // returned first.
  scripting::luaRemove(L, 1);
  // The status comes back as a value, so the interval is closed whether the
  // function failed or not.
  int status = logTimeInterval(ref, "lua:" + *label, [&] {
    // Handler index 0 means no message handler, so a failure leaves the error value itself on top
    // for the code below.
    return scripting::luaPCall(L, 0, scripting::luaMultRet, 0);
  });
  if (status != 0) {
    // An error value that is no text gives the binding's fixed text naming its type.
    throw UserError(scripting::luaToString(L, -1));
  }
  return scripting::luaGetTop(L);
}

void pushDebugPrint(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(L, name, [ref](std::string text) {
    // Nothing runs inside the timed call; it is made for its log line alone.
    timeLuaCall(*ref, "brassvane_debug_print: " + text, [] {});
  });
}

void pushLogTimeInterval(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushGuardedFunction(
      L, [ref](LuaStateRef state) { return brassvane_log_time_interval_func(*ref, state); }, name);
}

void pushRawCharpaneText(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(L, name, [ref]() { return client::getCharpaneText(*ref); });
}

void pushCanReadState(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  // The answer is text, and in Lua "no" counts as true as well, so a script must compare it with
  // "yes".
  scripting::pushHostFunction(L, name,
                              [ref]() { return std::string(canReadState(*ref) ? "yes" : "no"); });
}

void pushBlockLuaScripting(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushGuardedFunction(
      L,
      [ref](LuaStateRef) {
        // This function can only turn the block on; it takes no argument and gives the script no
        // result.
        refScriptDownloadsBlocked(*ref).store(true);
        return 0;
      },
      name);
}

void pushShutdownSecretKey(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  // The timing line carries the function's name only, never the key.
  pushTimedGuardedFunction(L, name, ref, [](const RefType& context, LuaStateRef state) {
    scripting::luaPushString(state, refShutdownSecretKey(context));
    return 1;
  });
}

// The context is left unnamed because the text does not depend on it; the parameter keeps the
// signature the same as the other rows.
void pushCurrentVersion(LuaStateRef L, const std::string& name, const SharedRef&) {
  scripting::pushHostFunction(L, name, [] { return gamedata::currentVersionText(); });
}

void pushLatestVersion(LuaStateRef L, const std::string& name, const SharedRef&) {
  scripting::pushHostFunction(L, name, [] { return gamedata::latestVersionText(); });
}

void pushResetFightState(LuaStateRef L, const std::string& name, const SharedRef& ref) {
  scripting::pushHostFunction(L, name, [ref]() { state::uglyhack_resetFightState(*ref); });
}

}  // namespace brassvane::bridge
