// Host functions callable from Lua: each is a full userdata holding one pointer to the
// host function, with the shared metatable "HostImportedFunction" whose "__call" runs it
// and whose "__gc" releases it. Typed host functions read their arguments and push their
// result through StackValue.
//
// A call from Lua: the C shim call_imported_function (call_shim.c) calls nvmethod__call,
// which checks the called value, removes it from the stack and runs the host function
// with the arguments at 1..n; every C++ object of the call is gone when it returns. A
// negative result makes the shim raise the value on top as the Lua error. nvmethod__call
// also catches any exception that a raw function lets out and makes its what() the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "scripting/lua_api.h"
#include "scripting/stack_value.h"

extern "C" {
// The "__call" metamethod: the only place where the binding raises a Lua error.
int call_imported_function(lua_State* L);
// Runs the host function of the called value at index 1; negative with the error value
// on top when the call fails.
int nvmethod__call(lua_State* L) noexcept;
// The "__gc" metamethod. Releases the host function once; a value that is not a live
// host-function userdata is left alone, so calling it again (or on anything else) is
// harmless.
int nvmethod__gc(lua_State* L) noexcept;
}

namespace brassvane::scripting {

inline constexpr const char* kHostFunctionMetatable = "HostImportedFunction";

// Takes the state with the arguments at 1..n, pushes its results and returns their
// number; a negative number means the value on top is the error to raise.
using RawHostFunction = std::function<int(LuaStateRef)>;

// What one host-function value runs: any callable taking the state, kept in one
// allocation together with what it captures.
class HostCallable {
 public:
  virtual ~HostCallable() = default;
  virtual int call(LuaStateRef L) const = 0;
};

template <typename F>
class HostCallableOf final : public HostCallable {
 public:
  template <typename G>
  explicit HostCallableOf(G&& f) : f_(std::forward<G>(f)) {}
  int call(LuaStateRef L) const override { return f_(L); }

 private:
  F f_;
};

// Pushes one new host-function value for the callable.
void pushHostCallable(LuaStateRef L, std::shared_ptr<const HostCallable> callable);

// Pushes one new host-function value for a raw callable (int(LuaStateRef), a
// RawHostFunction or any lambda of that shape).
template <typename F>
void pushRawFunction(LuaStateRef L, F&& f) {
  pushHostCallable(L, std::make_shared<const HostCallableOf<std::decay_t<F>>>(std::forward<F>(f)));
}

// Makes room for `count` more host functions in the state's table of them, so that
// registering that many allocates no table room of its own.
void reserveHostFunctions(LuaStateRef L, std::size_t count);

// Leaves the library's argument error for argument n on top ("bad argument #2 to '?'
// (string expected, got no value)") and returns -1.
int raiseArgumentError(LuaStateRef L, int n, const std::string& message);

namespace detail {

// Reads the arguments Args... from first_index on and calls fn with them; pushes
// its one result (nil for void).
template <typename R, typename... Args, typename F>
int callWithStackArgs(int first_index, const F& fn, LuaStateRef L) {
  std::tuple<std::optional<std::decay_t<Args>>...> values;
  int bad = 0;
  std::string refusal;
  // Strictly left to right; the first bad argument stops the reading.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (bad != 0) return;
       using A = std::decay_t<std::tuple_element_t<I, std::tuple<Args...>>>;
       int index = first_index + static_cast<int>(I);
       std::get<I>(values) = readFromStack<A>(L, index);
       if (!std::get<I>(values)) {
         bad = index;
         refusal = refusalText<A>(L, index);
       }
     }()),
     ...);
  }(std::index_sequence_for<Args...>{});
  if (bad != 0) {
    return raiseArgumentError(L, bad, refusal);
  }
  if constexpr (std::is_void_v<R>) {
    std::apply([&](auto&... v) { fn(std::move(*v)...); }, values);
    luaPushNil(L);
    return 1;
  } else {
    R result = std::apply([&](auto&... v) { return fn(std::move(*v)...); }, values);
    pushOnStack<R>(L, result);
    return 1;
  }
}

// The signature of a callable with one fixed call signature, as std::function's.
template <typename F>
using FixedSignatureOf = decltype(std::function{std::declval<F>()});

template <typename Signature>
struct TypedCall;

template <typename R, typename... Args>
struct TypedCall<std::function<R(Args...)>> {
  template <typename F>
  static int run(const F& fn, LuaStateRef L) {
    try {
      return callWithStackArgs<R, Args...>(1, fn, L);
    } catch (...) {
      luaPushString(L, shownFailure(std::current_exception()));
      return -1;
    }
  }
};

// The raw form of a typed function, holding the typed callable itself.
template <typename F>
struct TypedHostFunction {
  F fn;
  int operator()(LuaStateRef L) const { return TypedCall<FixedSignatureOf<F>>::run(fn, L); }
};

}  // namespace detail

// Pushes a typed function (any callable with a fixed signature) as a host-function value.
template <typename F>
void pushHostFunction(LuaStateRef L, std::string_view, F&& f) {
  pushRawFunction(L, detail::TypedHostFunction<std::decay_t<F>>{std::forward<F>(f)});
}

// Registers a typed function as the global of that name.
template <typename F>
void setGlobalFunction(LuaStateRef L, std::string_view name, F&& f) {
  pushHostFunction(L, name, std::forward<F>(f));
  luaSetGlobal(L, name);
}

}  // namespace brassvane::scripting
