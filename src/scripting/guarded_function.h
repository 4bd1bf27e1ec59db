// The guard through which host functions that work on the Lua stack themselves reach
// scripts: any failure of the raw function is printed on the console as
// "lua.nv error in <name>: <text>" and raised as the Lua error <text>, where <text> is
// the failure's shown form (what(): "user error (...)", "InternalError \"...\"", ...).
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "scripting/host_function.h"
#include "scripting/lua_api.h"

namespace brassvane::scripting {

namespace detail {

// The guard's failure path: the console line, the text left on top; -1.
int guardedFailure(LuaStateRef state, const std::string& name, const std::string& text);

}  // namespace detail

// Runs body() (which works on the state) under the guard of the function `name`.
template <typename Body>
int runGuarded(LuaStateRef state, const std::string& name, Body&& body) {
  std::string text;
  try {
    return body();
  } catch (...) {
    text = shownFailure(std::current_exception());
  }
  return detail::guardedFailure(state, name, text);
}

// No timer: the body runs as it is.
struct NoGuardTimer {};

// A guarded raw function with its name and its timer in one value. The timer is
// NoGuardTimer or a callable that runs the body it is given (int()) and returns its
// result, timing it and writing its line when the body returns normally; failures
// must pass through it unchanged.
template <typename Fn, typename Timer = NoGuardTimer>
class GuardedFunction {
 public:
  template <typename F, typename T>
  GuardedFunction(F&& fn, std::string name, T&& timer)
      : fn_(std::forward<F>(fn)), name_(std::move(name)), timer_(std::forward<T>(timer)) {}

  int operator()(LuaStateRef state) const {
    return runGuarded(state, name_, [&]() -> int {
      if constexpr (std::is_same_v<Timer, NoGuardTimer>) {
        return fn_(state);
      } else {
        return timer_([&] { return fn_(state); });
      }
    });
  }

 private:
  Fn fn_;
  std::string name_;
  [[no_unique_address]] Timer timer_;
};

// Pushes one guarded function value for the raw function; sets no global.
template <typename Fn, typename Timer = NoGuardTimer>
void pushGuardedFunction(LuaStateRef L, Fn&& fn, std::string name, Timer&& timer = {}) {
  pushRawFunction(L, GuardedFunction<std::decay_t<Fn>, std::decay_t<Timer>>(
                         std::forward<Fn>(fn), std::move(name), std::forward<Timer>(timer)));
}

// Pushes a guarded function value and pops it into the global of that name.
template <typename Fn, typename Timer = NoGuardTimer>
void registerGuardedFunction(LuaStateRef L, const std::string& name, Fn&& fn, Timer&& timer = {}) {
  pushGuardedFunction(L, std::forward<Fn>(fn), name, std::forward<Timer>(timer));
  luaSetGlobal(L, name);
}

}  // namespace brassvane::scripting
