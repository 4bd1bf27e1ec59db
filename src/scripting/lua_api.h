// The program's own binding over the reference Lua 5.1 library: the state handle and
// one host operation per library function the program uses, with fixed conversions.
//
// Texts are bytes. Every text is pushed with its length and read back with its length,
// zero bytes and bytes 128-255 included; there is no locale conversion anywhere.
//
// How Lua errors are kept away from C++ frames. The library raises errors with longjmp,
// which must never unwind a C++ frame (destructors would be skipped). The rules:
//  - Lua errors are raised in one place only: the C shim behind the "__call" metamethod
//    of host functions (call_shim.c), after the C++ part of the call has returned and
//    every C++ object of it is gone. No C++ exception ever leaves a host function into
//    Lua: the call entry catches everything and turns it into the error value. The one
//    other raiser is the stop hook (stop_hook.c), C as well, which runs only between
//    Lua instructions and raises only while no host frame holds the state.
//  - Operations that can run Lua code or raise a non-memory error (table access and
//    globals with possible metamethods, luaNext, luaConcat, comparisons, the collector)
//    run inside lua_pcall through small C helper functions kept in the registry. A Lua
//    error there becomes a LuaError exception in the calling C++ code, which the host
//    function's wall (or the caller) handles like any other failure.
//  - luaRawSet refuses nil and NaN keys itself (a C++ exception) instead of letting the
//    library raise.
//  - The collector is paused whenever host code holds the state (between protected
//    calls, and inside every host function) and runs again inside every protected call.
//    So no finalizer (a script's failing __gc, say) can run, and raise, in the middle of
//    host code. A script that stops the collector itself sees it restarted by the next
//    protected call.
//  - Memory: each state uses the binding's allocator. A failed allocation while Lua code
//    runs inside a protected call is returned to the library, which raises its usual
//    "not enough memory" error there. A failed allocation while host code holds the
//    state cannot be raised without crossing C++ frames, so the process ends with a
//    message on standard error (as an unprotected Lua error would, through the panic
//    handler, which also prints its message).
//  - There is no luaYield: host functions run under the "__call" metamethod, where the
//    library refuses to yield, and its refusal would be raised through host frames.
//  - Host code may call the library directly through LuaStateRef::raw(); it then keeps
//    these rules itself. Every operation here expects a state made by luaNewState.
// One state is used by one thread at a time; the binding takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "scripting/lua_value_type.h"

struct lua_State;

namespace brassvane::scripting {

// The library's native function type and integer type.
using LuaCFunction = int (*)(lua_State*);
using LuaInteger = std::ptrdiff_t;

// The handle of one Lua state; a plain value that owns nothing. Valid from luaNewState
// until luaClose.
class LuaStateRef {
 public:
  LuaStateRef() = default;
  explicit LuaStateRef(lua_State* state) : state_(state) {}
  lua_State* raw() const { return state_; }
  bool operator==(const LuaStateRef&) const = default;

 private:
  lua_State* state_ = nullptr;
};

// A Lua error that reached host code through a protected operation; what() is the
// error value as text.
class LuaError : public std::runtime_error {
 public:
  explicit LuaError(const std::string& message) : std::runtime_error(message) {}
};

constexpr int luaRegistryIndex = -10000;
constexpr int luaEnvironIndex = -10001;
constexpr int luaGlobalsIndex = -10002;
constexpr int luaUpvalueIndex(int i) { return luaGlobalsIndex - i; }
constexpr int luaMultRet = -1;

// State. luaNewState throws InternalError when the library cannot create a state.
LuaStateRef luaNewState();
// Opens every standard library, with the program's string.gsub (string_gsub.h), which
// gives the library's results faster.
void luaOpenLibs(LuaStateRef L);
void luaClose(LuaStateRef L);

// Owns a state and closes it.
class LuaStateOwner {
 public:
  LuaStateOwner() : state_(luaNewState()) {}
  explicit LuaStateOwner(LuaStateRef state) : state_(state) {}
  ~LuaStateOwner() {
    if (state_.raw() != nullptr) luaClose(state_);
  }
  LuaStateOwner(LuaStateOwner&& other) noexcept : state_(other.release()) {}
  LuaStateOwner& operator=(LuaStateOwner&& other) noexcept;
  LuaStateOwner(const LuaStateOwner&) = delete;
  LuaStateOwner& operator=(const LuaStateOwner&) = delete;

  LuaStateRef get() const { return state_; }
  LuaStateRef release() {
    LuaStateRef s = state_;
    state_ = LuaStateRef();
    return s;
  }

 private:
  LuaStateRef state_;
};

// Stack.
int luaGetTop(LuaStateRef L);
void luaSetTop(LuaStateRef L, int index);
void luaPop(LuaStateRef L, int n);
void luaRemove(LuaStateRef L, int index);
void luaInsert(LuaStateRef L, int index);
void luaReplace(LuaStateRef L, int index);
void luaPushValue(LuaStateRef L, int index);
bool luaCheckStack(LuaStateRef L, int extra);
void luaXMove(LuaStateRef from, LuaStateRef to, int n);
LuaValueType luaType(LuaStateRef L, int index);
std::string luaTypeName(LuaStateRef L, LuaValueType type);

// Pushing; each pushes exactly one value.
void luaPushNil(LuaStateRef L);
void luaPushBoolean(LuaStateRef L, bool b);
void luaPushInteger(LuaStateRef L, LuaInteger n);
void luaPushNumber(LuaStateRef L, double n);
void luaPushString(LuaStateRef L, std::string_view text);
void luaPushByteString(LuaStateRef L, std::string_view bytes);
void luaPushLightUserdata(LuaStateRef L, void* p);
void luaPushCClosure(LuaStateRef L, LuaCFunction f, int upvalues);
void luaPushCFunction(LuaStateRef L, LuaCFunction f);
// True when L is the main thread of its state.
bool luaPushThread(LuaStateRef L);

// Type tests.
bool luaIsNil(LuaStateRef L, int index);
bool luaIsTable(LuaStateRef L, int index);
bool luaIsBoolean(LuaStateRef L, int index);
bool luaIsThread(LuaStateRef L, int index);
bool luaIsFunction(LuaStateRef L, int index);
bool luaIsLightUserdata(LuaStateRef L, int index);
bool luaIsString(LuaStateRef L, int index);  // a string or a number
bool luaIsNumber(LuaStateRef L, int index);  // a number or a numeric string
bool luaIsCFunction(LuaStateRef L, int index);
bool luaIsUserdata(LuaStateRef L, int index);  // full or light

// Readers; none pops. luaToString gives all bytes of a string or number (a number's slot
// becomes its string form, the library's rule), and for any other value a fixed text
// naming its type: "(error object is a table value)". luaToByteString gives the empty
// string for such values.
std::string luaToString(LuaStateRef L, int index);
std::string luaToByteString(LuaStateRef L, int index);
bool luaToBoolean(LuaStateRef L, int index);
double luaToNumber(LuaStateRef L, int index);
// The number rounded to the nearest integer, a half to the even neighbour; 0 for a value
// that is not a number or numeric string, or that is NaN, infinite or out of range.
LuaInteger luaToInteger(LuaStateRef L, int index);
void* luaToUserdata(LuaStateRef L, int index);
LuaStateRef luaToThread(LuaStateRef L, int index);
LuaCFunction luaToCFunction(LuaStateRef L, int index);
const void* luaToPointer(LuaStateRef L, int index);
std::size_t luaObjLen(LuaStateRef L, int index);

// The integer nearest to x (a half goes to the even neighbour) when it lies in
// [lo, hi]; absent for NaN, infinities and values outside.
std::optional<std::int64_t> roundedInteger(double x, std::int64_t lo, std::int64_t hi);

// Tables and globals. These may run metamethods, so they run protected and throw LuaError
// when Lua raises an error inside them.
void luaNewTable(LuaStateRef L);
void luaCreateTable(LuaStateRef L, int array_slots, int other_slots);
void luaGetTable(LuaStateRef L, int index);
void luaSetTable(LuaStateRef L, int index);
bool luaNext(LuaStateRef L, int index);
void luaGetField(LuaStateRef L, int index, std::string_view name);
void luaSetField(LuaStateRef L, int index, std::string_view name);
void luaGetGlobal(LuaStateRef L, std::string_view name);
void luaSetGlobal(LuaStateRef L, std::string_view name);
void luaConcat(LuaStateRef L, int n);
bool luaEqual(LuaStateRef L, int index1, int index2);
bool luaLessThan(LuaStateRef L, int index1, int index2);
bool luaRawEqual(LuaStateRef L, int index1, int index2);

// Raw access, without metamethods. luaRawSet throws LuaError for a nil or NaN key.
void luaRawGet(LuaStateRef L, int index);
void luaRawSet(LuaStateRef L, int index);
void luaRawGetI(LuaStateRef L, int index, int n);
void luaRawSetI(LuaStateRef L, int index, int n);
// lua_next without a protected call: only for a traversal during which no Lua code has
// run, since the library raises (through the caller's frames) for a key that is no
// longer in the table. Otherwise use luaNext.
bool luaRawNext(LuaStateRef L, int index);

// Userdata, metatables, environments, upvalues.
void* luaNewUserdata(LuaStateRef L, std::size_t size);
int luaNewMetatable(LuaStateRef L, const std::string& name);
void luaSetMetatable(LuaStateRef L, int index);
bool luaGetMetatable(LuaStateRef L, int index);
void luaGetFEnv(LuaStateRef L, int index);
int luaSetFEnv(LuaStateRef L, int index);
std::optional<std::string> luaGetUpvalue(LuaStateRef L, int funcindex, int n);
std::optional<std::string> luaSetUpvalue(LuaStateRef L, int funcindex, int n);

// Threads, panic, protected native calls, the collector.
LuaStateRef luaNewThread(LuaStateRef L);
LuaCFunction luaAtPanic(LuaStateRef L, LuaCFunction panic);
int luaCPCall(LuaStateRef L, LuaCFunction f, void* ud);
int luaStatus(LuaStateRef L);
int luaResume(LuaStateRef L, int nargs);
void luaRegister(LuaStateRef L, std::string_view name, LuaCFunction f);
// A count is read as it is; the rest runs protected (a collection runs finalizers), in a
// call that no hook of a script sees. GCSTOP and GCRESTART do not outlast the call: the
// collector keeps to the rule above.
int luaGC(LuaStateRef L, GCCONTROL what, int data);

}  // namespace brassvane::scripting
