// The stop hook's decision (stop_hook.h).
#include "scripting/stop_hook.h"

#include "core/errors.h"
#include "scripting/state_context.h"

// Lua calls the error handler of a raised error before it unwinds, still inside
// the hook, where it runs no hook: the stop does not cut the handler short, and
// the failure keeps its message and traceback.
extern "C" int stop_hook_raises_now(lua_State* L) {
  // While host code holds the state, raising would cross its frames; Lua code
  // runs there only inside a protected call, which makes raising safe again.
  return brassvane::scripting::detail::contextOf(L).raise_safe ? 1 : 0;
}

extern "C" int stop_hook_ignores_now(lua_State* L) {
  return brassvane::scripting::detail::contextOf(L).hooks_hidden ? 1 : 0;
}

namespace brassvane::scripting {

void failOnceLuaCodeStopped() {
  if (lua_code_stopped()) throw UserError(BRASSVANE_STOP_MESSAGE);
}

}  // namespace brassvane::scripting
