// Typed stack values: how each host type is pushed onto the Lua stack, read back from
// it, and which Lua type it has there (named in argument errors).
//
// StackValue<T> has push(L, value), read(L, index) -> optional (absent when the Lua value
// is not of a kind T accepts; never pops, never fails) and kType. The free functions
// pushOnStack, readFromStack and stackTypeOf select the implementation by type.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "scripting/lua_api.h"

namespace brassvane::scripting {

// The no-value type: nil on the stack.
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

template <typename T>
struct StackValue;

template <>
struct StackValue<NoValue> {
  static constexpr LuaValueType kType = LuaValueType::TNIL;
  static void push(LuaStateRef L, NoValue) { luaPushNil(L); }
  static std::optional<NoValue> read(LuaStateRef L, int index) {
    if (!luaIsNil(L, index)) return std::nullopt;
    return NoValue{};
  }
};

// An untyped pointer: pushed as a light userdata; read from a light userdata or as the
// memory block of a full userdata.
template <>
struct StackValue<void*> {
  static constexpr LuaValueType kType = LuaValueType::TUSERDATA;
  static void push(LuaStateRef L, void* p) { luaPushLightUserdata(L, p); }
  static std::optional<void*> read(LuaStateRef L, int index) {
    if (!luaIsUserdata(L, index)) return std::nullopt;
    return luaToUserdata(L, index);
  }
};

// Text: its bytes, both ways. A number is read in its string form.
template <>
struct StackValue<std::string> {
  static constexpr LuaValueType kType = LuaValueType::TSTRING;
  static void push(LuaStateRef L, const std::string& s) { luaPushString(L, s); }
  static std::optional<std::string> read(LuaStateRef L, int index) {
    if (!luaIsString(L, index)) return std::nullopt;
    return luaToByteString(L, index);
  }
};

// A Lua thread. Pushing pushes the thread of the state given (the value is not used).
template <>
struct StackValue<LuaStateRef> {
  static constexpr LuaValueType kType = LuaValueType::TTHREAD;
  static void push(LuaStateRef L, LuaStateRef) { luaPushThread(L); }
  static std::optional<LuaStateRef> read(LuaStateRef L, int index) {
    if (!luaIsThread(L, index)) return std::nullopt;
    return luaToThread(L, index);
  }
};

template <>
struct StackValue<bool> {
  static constexpr LuaValueType kType = LuaValueType::TBOOLEAN;
  static void push(LuaStateRef L, bool b) { luaPushBoolean(L, b); }
  static std::optional<bool> read(LuaStateRef L, int index) {
    if (!luaIsBoolean(L, index)) return std::nullopt;
    return luaToBoolean(L, index);
  }
};

template <>
struct StackValue<LuaCFunction> {
  static constexpr LuaValueType kType = LuaValueType::TFUNCTION;
  static void push(LuaStateRef L, LuaCFunction f) { luaPushCFunction(L, f); }
  static std::optional<LuaCFunction> read(LuaStateRef L, int index) {
    if (!luaIsCFunction(L, index)) return std::nullopt;
    return luaToCFunction(L, index);
  }
};

// Integers: a number (or numeric string) rounded to the nearest integer, a half to the
// even neighbour. NaN, infinities and values outside the type's range are not integers.
template <typename Int>
struct IntegerStackValue {
  static constexpr LuaValueType kType = LuaValueType::TNUMBER;
  static void push(LuaStateRef L, Int n) { luaPushInteger(L, static_cast<LuaInteger>(n)); }
  static std::optional<Int> read(LuaStateRef L, int index) {
    if (!luaIsNumber(L, index)) return std::nullopt;
    auto n = roundedInteger(luaToNumber(L, index), std::numeric_limits<Int>::min(),
                            std::numeric_limits<Int>::max());
    if (!n) return std::nullopt;
    return static_cast<Int>(*n);
  }
};

// The host integer (32-bit) and the library integer (pointer-difference sized) are
// distinct types here.
static_assert(!std::is_same_v<std::int32_t, LuaInteger>);
template <>
struct StackValue<std::int32_t> : IntegerStackValue<std::int32_t> {};
template <>
struct StackValue<LuaInteger> : IntegerStackValue<LuaInteger> {};

// The double; also the library's number type, which is the same C++ type.
template <>
struct StackValue<double> {
  static constexpr LuaValueType kType = LuaValueType::TNUMBER;
  static void push(LuaStateRef L, double n) { luaPushNumber(L, n); }
  static std::optional<double> read(LuaStateRef L, int index) {
    if (!luaIsNumber(L, index)) return std::nullopt;
    return luaToNumber(L, index);
  }
};

template <typename T>
void pushOnStack(LuaStateRef L, const T& value) {
  StackValue<T>::push(L, value);
}

template <typename T>
std::optional<T> readFromStack(LuaStateRef L, int index) {
  return StackValue<T>::read(L, index);
}

template <typename T>
constexpr LuaValueType stackTypeOf() {
  return StackValue<T>::kType;
}

// Why the value at the index is not a T, as "<type> expected, got <what>". A number
// that an integer type refuses says what is wrong with it, since its Lua type alone
// ("number expected, got number") would not tell.
template <typename T>
std::string refusalText(LuaStateRef L, int index) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (luaIsNumber(L, index)) {
      const double x = luaToNumber(L, index);
      if (std::isnan(x)) return "number expected, got NaN";
      if (std::isinf(x)) return std::string("finite number expected, got ") + (x > 0 ? "inf" : "-inf");
      char shown[32];
      std::snprintf(shown, sizeof shown, "%.14g", x);
      return "whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
             std::to_string(std::numeric_limits<T>::max()) + " expected, got " + shown;
    }
  }
  return luaTypeName(L, stackTypeOf<T>()) + " expected, got " + luaTypeName(L, luaType(L, index));
}

}  // namespace brassvane::scripting
