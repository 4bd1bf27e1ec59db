/*
 * Reports a guarded failure as one flushed console line, then leaves its text as the Lua error
 * value.
 */
#include "scripting/guarded_function.h"

#include <iostream>

#include "core/errors.h"

namespace brassvane::scripting::detail {

int guardedFailure(LuaStateRef state, const std::string& name, const std::string& text) {
  std::cout << ("lua.nv error in " + name + ": " + text + "\n") << std::flush;
  luaPushString(state, text);
  return -1;
}

}  // namespace brassvane::scripting::detail
