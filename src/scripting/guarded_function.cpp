#include "scripting/guarded_function.h"

#include "core/console.h"
#include "core/errors.h"

namespace brassvane::scripting::detail {

int guardedFailure(LuaStateRef state, const std::string& name, const std::string& text) {
  consoleLine("lua.nv error in " + name + ": " + text);
  luaPushString(state, text);
  return -1;
}

}  // namespace brassvane::scripting::detail
