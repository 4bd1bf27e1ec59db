// The run levels and the table of Lua-visible host functions: which functions an
// instance of each level gets, in registration order. Each function module adds
// its rows to the table in lua_functions.cpp once the function works.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bridge/shared_ref.h"
#include "core/records.h"
#include "core/text_log.h"
#include "scripting/guarded_function.h"
#include "scripting/host_function.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// A set of run levels, one bit each.
using RunLevels = unsigned;
inline constexpr RunLevels kAutomate = 1u << 0;
inline constexpr RunLevels kIntercept = 1u << 1;
inline constexpr RunLevels kPrinter = 1u << 2;
inline constexpr RunLevels kProcess = 1u << 3;
inline constexpr RunLevels kWhenever = 1u << 4;
inline constexpr RunLevels kAllLevels = kAutomate | kIntercept | kPrinter | kProcess | kWhenever;

// The level of an exact (case-sensitive) level name: "automate", "intercept",
// "printer", "process" or "whenever"; nothing for any other text.
std::optional<RunLevels> runLevelFromName(std::string_view name);

// Pushes the value of the function `name` (one value on top of the stack), bound
// to the context; registerLuaFunctions makes it the global `name`. The function
// keeps the shared pointer (copying it), never the reference to it, and reads
// the context only when called: a state made ahead of need has its functions
// pushed before its context is filled in.
using PushFunction = void (*)(scripting::LuaStateRef L, const std::string& name,
                              const SharedRef& ref);

struct LuaFunctionRow {
  std::string name;
  RunLevels levels;
  PushFunction pushFunction;
};

// The rows in registration order: the functions common to every level first, then
// the level-specific ones, then brassvane_debug_print. An instance of a level gets
// exactly the rows whose levels include it, in this order.
std::span<const LuaFunctionRow> luaFunctionTable();

// Registers, in table order, every row that the level has as the global of its
// name, all bound to one shared copy of the context made here.
void registerLuaFunctions(scripting::LuaStateRef L, RunLevels level, const RefType& ref,
                          std::span<const LuaFunctionRow> table);
// The same, bound to the given shared context.
void registerLuaFunctions(scripting::LuaStateRef L, RunLevels level, const SharedRef& ref,
                          std::span<const LuaFunctionRow> table);

namespace detail {

// A guarded function whose calls are timed in lua-log.txt under its own name: the
// guard, the timer and the raw function in one value, sharing the context and the
// name. The raw function takes the state, or the context and the state.
template <typename Fn>
class TimedGuardedFunction {
 public:
  template <typename F>
  TimedGuardedFunction(SharedRef ref, std::string name, F&& fn)
      : ref_(std::move(ref)), name_(std::move(name)), fn_(std::forward<F>(fn)) {}

  int operator()(scripting::LuaStateRef state) const {
    return scripting::runGuarded(state, name_, [&] {
      return timeLuaCall(*ref_, name_, [&]() -> int {
        if constexpr (std::is_invocable_v<const Fn&, const RefType&, scripting::LuaStateRef>) {
          return fn_(*ref_, state);
        } else {
          return fn_(state);
        }
      });
    });
  }

 private:
  SharedRef ref_;
  std::string name_;
  Fn fn_;
};

}  // namespace detail

// Pushes a raw function (of the state, or of the context and the state) as a
// guarded function named `name` whose calls are timed in lua-log.txt under that
// same name.
template <typename Fn>
void pushTimedGuardedFunction(scripting::LuaStateRef L, const std::string& name,
                              const SharedRef& ref, Fn&& fn) {
  scripting::pushRawFunction(
      L, detail::TimedGuardedFunction<std::decay_t<Fn>>(ref, name, std::forward<Fn>(fn)));
}

}  // namespace brassvane::bridge
