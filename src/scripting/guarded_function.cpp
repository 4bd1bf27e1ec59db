#include "scripting/guarded_function.h"

#include <iostream>

#include "core/errors.h"

namespace brassvane::scripting {

void pushGuardedFunction(LuaStateRef L, RawHostFunction fn, std::string name,
                         GuardTimer timer) {
  RawHostFunction guarded = [fn = std::move(fn), name,
                             timer = std::move(timer)](LuaStateRef state) -> int {
    std::string text;
    try {
      if (timer) return timer([&] { return fn(state); });
      return fn(state);
    } catch (...) {
      text = shownFailure(std::current_exception());
    }
    std::cout << ("lua.nv error in " + name + ": " + text + "\n") << std::flush;
    luaPushString(state, text);
    return -1;
  };
  pushFunctionUserdata(L, name, std::move(guarded));
}

void registerGuardedFunction(LuaStateRef L, const std::string& name, RawHostFunction fn,
                             GuardTimer timer) {
  pushGuardedFunction(L, std::move(fn), name, std::move(timer));
  luaSetGlobal(L, name);
}

}  // namespace brassvane::scripting
