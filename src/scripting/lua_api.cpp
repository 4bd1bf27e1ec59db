#include "scripting/lua_api.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/errors.h"
#include "scripting/string_gsub.h"
#include "scripting/state_context.h"
#include "scripting/stop_hook.h"

namespace brassvane::scripting {

// Callers' indices, counts and numbers are handed to the library as they are, so any difference
// from its own definitions has to stop the build.
static_assert(luaRegistryIndex == LUA_REGISTRYINDEX);
static_assert(luaEnvironIndex == LUA_ENVIRONINDEX);
static_assert(luaGlobalsIndex == LUA_GLOBALSINDEX);
static_assert(luaMultRet == LUA_MULTRET);
static_assert(std::is_same_v<LuaInteger, lua_Integer>);
static_assert(std::is_same_v<double, lua_Number>);

namespace {

using detail::StateContext;

// Follows the lua_Alloc contract: size 0 frees, and a null ptr makes realloc allocate afresh. A
// null result makes the library raise a memory error, which is acceptable only while raise_safe is
// set.
void* allocate(void* ud, void* ptr, std::size_t, std::size_t nsize) noexcept {
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (p == nullptr && !static_cast<StateContext*>(ud)->raise_safe) {
    // Returning null would make the library raise through host frames.
    std::fputs("brassvane: out of memory while host code held a Lua state\n", stderr);
    std::abort();
  }
  return p;
}

int panic(lua_State* L) {
  // Only a real string is read, because lua_tostring would convert a number in place and allocate
  // while the state is already failing.
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?";
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", message);
  std::abort();
}

// The helpers that run operations which can raise. They hold no C++ objects and run
// only inside lua_pcall, so an error leaves them through the library's own longjmp.
int getTableHelper(lua_State* L) {
  // The helper has its own stack frame: the table is at 1 and the key on top, where lua_gettable
  // replaces it with the value.
  lua_gettable(L, 1);
  return 1;
}
int setTableHelper(lua_State* L) {
  lua_settable(L, 1);
  return 0;
}
// The number of results carries the answer: a key and a value, or nothing at the end of the table.
// luaNext counts them.
int nextHelper(lua_State* L) { return lua_next(L, 1) ? 2 : 0; }
int concatHelper(lua_State* L) {
  lua_concat(L, lua_gettop(L));
  return 1;
}
int equalHelper(lua_State* L) {
  lua_pushboolean(L, lua_equal(L, 1, 2));
  return 1;
}
int lessThanHelper(lua_State* L) {
  lua_pushboolean(L, lua_lessthan(L, 1, 2));
  return 1;
}

enum Helper { kGetTable, kSetTable, kNext, kConcat, kEqual, kLessThan, kHelperCount };
// The order must follow enum Helper, since the same number selects the function here and its
// registry key in helper_keys.
constexpr lua_CFunction kHelpers[kHelperCount] = {getTableHelper, setTableHelper, nextHelper,
                                                  concatHelper,   equalHelper,    lessThanHelper};
// Registry keys (light userdata): looking a helper up allocates nothing.
char helper_keys[kHelperCount];

// Writing to the registry can allocate and so raise, which is why luaNewState runs this through
// lua_cpcall.
int installHelpers(lua_State* L) {
  for (int i = 0; i < kHelperCount; ++i) {
    lua_pushlightuserdata(L, &helper_keys[i]);
    lua_pushcfunction(L, kHelpers[i]);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  return 0;
}

// Called before pushing, because the library's push functions do not grow the stack themselves. A
// refused growth becomes a C++ exception.
void reserve(lua_State* L, int n) {
  if (!lua_checkstack(L, n)) throw LuaError("stack overflow");
}

// A relative index would point elsewhere after the next push, so callers fix it first. With 3
// values on the stack, -1 becomes 3 + (-1) + 1 = 3; pseudo-indices such as the globals table stay
// as they are.
int absIndex(lua_State* L, int index) {
  return (index > 0 || index <= LUA_REGISTRYINDEX) ? index : lua_gettop(L) + index + 1;
}

// Runs a helper over the nargs operands on top of the stack (consumed).
void callHelper(lua_State* L, Helper helper, int nargs, int nresults) {
  lua_pushlightuserdata(L, &helper_keys[helper]);
  lua_rawget(L, LUA_REGISTRYINDEX);
  // lua_pcall wants the function below its arguments. With two operands the stack a, b, helper
  // becomes helper, a, b through an insert at -3.
  lua_insert(L, -(nargs + 1));
  detail::protectedCall(L, nargs, nresults);
}

bool compare(lua_State* L, int index1, int index2, Helper helper) {
  // An index without a value cannot be copied by lua_pushvalue, so the comparison is simply false.
  if (lua_type(L, index1) == LUA_TNONE || lua_type(L, index2) == LUA_TNONE) return false;
  int a = absIndex(L, index1);
  int b = absIndex(L, index2);
  // Room for the two copies and the helper. The originals stay in place, as the call consumes only
  // the copies.
  reserve(L, 3);
  lua_pushvalue(L, a);
  lua_pushvalue(L, b);
  callHelper(L, helper, 2, 1);
  bool result = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return result;
}

// Carries the arguments into gcHelper and the result back out, since lua_cpcall discards whatever
// its function returns.
struct GcRequest {
  int what;
  int data;
  int result;
};

int gcHelper(lua_State* L) {
  auto* request = static_cast<GcRequest*>(lua_touserdata(L, 1));
  request->result = lua_gc(L, request->what, request->data);
  return 0;
}

}  // namespace

namespace detail {

// The allocator's user pointer belongs to the whole Lua state, so a coroutine finds the same
// context as the main thread.
StateContext& contextOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<StateContext*>(ud);
}

// Must enclose a protected call, because a raise has to have somewhere to land. The earlier flags
// are remembered so that scopes can nest, and the collector is touched only if it was stopped.
ProtectedScope::ProtectedScope(lua_State* L) : L_(L) {
  StateContext& c = contextOf(L);
  was_raise_safe_ = c.raise_safe;
  was_collecting_ = c.collecting;
  c.raise_safe = true;
  if (!c.collecting) {
    lua_gc(L, LUA_GCRESTART, 0);
    c.collecting = true;
  }
}

// Restores what the constructor found, so an inner scope leaves an outer one's settings intact.
ProtectedScope::~ProtectedScope() {
  StateContext& c = contextOf(L_);
  if (!was_collecting_) {
    lua_gc(L_, LUA_GCSTOP, 0);
    c.collecting = false;
  }
  c.raise_safe = was_raise_safe_;
}

// The reverse of ProtectedScope, for C++ code called from Lua. While it lives, a failed allocation
// aborts instead of raising, and no automatic collection starts a finalizer in the middle of host
// work.
HostScope::HostScope(lua_State* L) : L_(L) {
  StateContext& c = contextOf(L);
  was_raise_safe_ = c.raise_safe;
  was_collecting_ = c.collecting;
  c.raise_safe = false;
  if (c.collecting) {
    lua_gc(L, LUA_GCSTOP, 0);
    c.collecting = false;
  }
}

HostScope::~HostScope() {
  StateContext& c = contextOf(L_);
  if (was_collecting_) {
    lua_gc(L_, LUA_GCRESTART, 0);
    c.collecting = true;
  }
  c.raise_safe = was_raise_safe_;
}

void protectedCall(lua_State* L, int nargs, int nresults) {
  int status;
  {
    // The block closes the scope before the error is read. Building the message uses C++ strings,
    // so a raise is no longer allowed by then.
    ProtectedScope scope(L);
    status = lua_pcall(L, nargs, nresults, 0);
  }
  if (status != 0) {
    std::string message = valueText(L, -1);
    // The call has already consumed the function and its operands, so removing the error value
    // leaves nothing of the call behind when the exception goes out.
    lua_pop(L, 1);
    throw LuaError(message);
  }
}

// lua_tolstring turns a number in the slot into a string in place, so do not use this on a key
// that is about to go to luaNext. Other types give a description, such as "(error object is a
// boolean value)".
std::string valueText(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    std::size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    return std::string(bytes, length);
  }
  return std::string("(error object is a ") + lua_typename(L, type) + " value)";
}

}  // namespace detail

LuaStateRef luaNewState() {
  auto context = std::make_unique<StateContext>();
  lua_State* L = lua_newstate(allocate, context.get());
  if (L == nullptr) throw InternalError("Could not create a Lua state");
  StateContext* c = context.release();
  lua_atpanic(L, panic);
  install_stop_hook(L);
  // From here on host code holds the state: no raising, no collection.
  lua_gc(L, LUA_GCSTOP, 0);
  c->collecting = false;
  c->raise_safe = false;
  int status;
  {
    detail::ProtectedScope scope(L);
    status = lua_cpcall(L, installHelpers, nullptr);
  }
  if (status != 0) {
    luaClose(LuaStateRef(L));
    throw InternalError("Could not set up a Lua state");
  }
  return LuaStateRef(L);
}

void luaOpenLibs(LuaStateRef L) {
  int status = luaCPCall(
      L,
      [](lua_State* s) -> int {
        luaL_openlibs(s);
        install_string_gsub(s);
        install_stop_aware_hooks(s);
        return 0;
      },
      nullptr);
  if (status != 0) {
    std::string message = detail::valueText(L.raw(), -1);
    lua_pop(L.raw(), 1);
    throw LuaError(message);
  }
}

void luaClose(LuaStateRef L) {
  // Fetched before closing, since the state cannot be asked afterwards. The context is deleted
  // last because lua_close still frees its memory through the allocator that uses it.
  StateContext* c = &detail::contextOf(L.raw());
  // lua_close runs the finalizers protected; failed allocations there are its business.
  c->raise_safe = true;
  lua_close(L.raw());
  delete c;
}

LuaStateOwner& LuaStateOwner::operator=(LuaStateOwner&& other) noexcept {
  // Without this check, assigning an owner to itself would close the state and then keep the dead
  // pointer.
  if (this != &other) {
    if (state_.raw() != nullptr) luaClose(state_);
    state_ = other.release();
  }
  return *this;
}

int luaGetTop(LuaStateRef L) { return lua_gettop(L.raw()); }
void luaSetTop(LuaStateRef L, int index) { lua_settop(L.raw(), index); }
// A negative top counts from the end: n = 2 gives lua_settop(-3), which makes the third value from
// the top the new top.
void luaPop(LuaStateRef L, int n) { lua_settop(L.raw(), -n - 1); }
void luaRemove(LuaStateRef L, int index) { lua_remove(L.raw(), index); }
void luaInsert(LuaStateRef L, int index) { lua_insert(L.raw(), index); }
void luaReplace(LuaStateRef L, int index) { lua_replace(L.raw(), index); }
void luaPushValue(LuaStateRef L, int index) { lua_pushvalue(L.raw(), index); }
bool luaCheckStack(LuaStateRef L, int extra) { return lua_checkstack(L.raw(), extra) != 0; }
void luaXMove(LuaStateRef from, LuaStateRef to, int n) { lua_xmove(from.raw(), to.raw(), n); }

LuaValueType luaType(LuaStateRef L, int index) {
  return static_cast<LuaValueType>(lua_type(L.raw(), index));
}

std::string luaTypeName(LuaStateRef L, LuaValueType type) {
  return lua_typename(L.raw(), luaValueTypeCode(type));
}

void luaPushNil(LuaStateRef L) { lua_pushnil(L.raw()); }
void luaPushBoolean(LuaStateRef L, bool b) { lua_pushboolean(L.raw(), b ? 1 : 0); }
void luaPushInteger(LuaStateRef L, LuaInteger n) { lua_pushinteger(L.raw(), n); }
void luaPushNumber(LuaStateRef L, double n) { lua_pushnumber(L.raw(), n); }
// The length is passed along, so zero bytes inside the text are kept.
void luaPushString(LuaStateRef L, std::string_view text) {
  lua_pushlstring(L.raw(), text.data(), text.size());
}
void luaPushByteString(LuaStateRef L, std::string_view bytes) {
  lua_pushlstring(L.raw(), bytes.data(), bytes.size());
}
void luaPushLightUserdata(LuaStateRef L, void* p) { lua_pushlightuserdata(L.raw(), p); }
void luaPushCClosure(LuaStateRef L, LuaCFunction f, int upvalues) {
  lua_pushcclosure(L.raw(), f, upvalues);
}
void luaPushCFunction(LuaStateRef L, LuaCFunction f) { lua_pushcclosure(L.raw(), f, 0); }
// True when L is the main thread of its state, false for a coroutine.
bool luaPushThread(LuaStateRef L) { return lua_pushthread(L.raw()) != 0; }

bool luaIsNil(LuaStateRef L, int index) { return lua_type(L.raw(), index) == LUA_TNIL; }
bool luaIsTable(LuaStateRef L, int index) { return lua_type(L.raw(), index) == LUA_TTABLE; }
bool luaIsBoolean(LuaStateRef L, int index) { return lua_type(L.raw(), index) == LUA_TBOOLEAN; }
bool luaIsThread(LuaStateRef L, int index) { return lua_type(L.raw(), index) == LUA_TTHREAD; }
bool luaIsFunction(LuaStateRef L, int index) {
  return lua_type(L.raw(), index) == LUA_TFUNCTION;
}
bool luaIsLightUserdata(LuaStateRef L, int index) {
  return lua_type(L.raw(), index) == LUA_TLIGHTUSERDATA;
}
// Follows Lua's conversions rather than the exact type: a number counts as a string here, and the
// string "10" counts as a number in luaIsNumber.
bool luaIsString(LuaStateRef L, int index) { return lua_isstring(L.raw(), index) != 0; }
bool luaIsNumber(LuaStateRef L, int index) { return lua_isnumber(L.raw(), index) != 0; }
bool luaIsCFunction(LuaStateRef L, int index) { return lua_iscfunction(L.raw(), index) != 0; }
bool luaIsUserdata(LuaStateRef L, int index) { return lua_isuserdata(L.raw(), index) != 0; }

std::string luaToString(LuaStateRef L, int index) { return detail::valueText(L.raw(), index); }

// A value that is neither string nor number gives the empty text, where luaToString would give a
// description of it.
std::string luaToByteString(LuaStateRef L, int index) {
  std::size_t length = 0;
  const char* bytes = lua_tolstring(L.raw(), index, &length);
  if (bytes == nullptr) return {};
  return std::string(bytes, length);
}

bool luaToBoolean(LuaStateRef L, int index) { return lua_toboolean(L.raw(), index) != 0; }
double luaToNumber(LuaStateRef L, int index) { return lua_tonumber(L.raw(), index); }

// Rounds halves to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. The range is
// checked after rounding, so with hi = 127 the value 127.4 gives 127, but 127.5 rounds to 128 and
// is refused.
std::optional<std::int64_t> roundedInteger(double x, std::int64_t lo, std::int64_t hi) {
  if (!std::isfinite(x)) return std::nullopt;
  double floor = std::floor(x);
  double fraction = x - floor;
  double rounded = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
  // hi + 1 is a power of two for every integer type, so it converts exactly.
  if (rounded < static_cast<double>(lo) || rounded >= static_cast<double>(hi) + 1.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(rounded);
}

// Strings that Lua can convert are accepted too. Anything else, and any number that is not finite
// or does not fit, gives 0.
LuaInteger luaToInteger(LuaStateRef L, int index) {
  if (!lua_isnumber(L.raw(), index)) return 0;
  return static_cast<LuaInteger>(
      roundedInteger(lua_tonumber(L.raw(), index), PTRDIFF_MIN, PTRDIFF_MAX).value_or(0));
}

void* luaToUserdata(LuaStateRef L, int index) { return lua_touserdata(L.raw(), index); }
LuaStateRef luaToThread(LuaStateRef L, int index) {
  return LuaStateRef(lua_tothread(L.raw(), index));
}
LuaCFunction luaToCFunction(LuaStateRef L, int index) { return lua_tocfunction(L.raw(), index); }
const void* luaToPointer(LuaStateRef L, int index) { return lua_topointer(L.raw(), index); }
std::size_t luaObjLen(LuaStateRef L, int index) { return lua_objlen(L.raw(), index); }

void luaNewTable(LuaStateRef L) { lua_createtable(L.raw(), 0, 0); }
void luaCreateTable(LuaStateRef L, int array_slots, int other_slots) {
  lua_createtable(L.raw(), array_slots, other_slots);
}

void luaGetTable(LuaStateRef L, int index) {
  lua_State* s = L.raw();
  int t = absIndex(s, index);
  reserve(s, 2);
  lua_pushvalue(s, t);
  // Puts the table copy below the key, the order getTableHelper expects. The key is consumed and
  // the value takes its place; on an error the key is gone as well.
  lua_insert(s, -2);
  callHelper(s, kGetTable, 2, 1);
}

void luaSetTable(LuaStateRef L, int index) {
  lua_State* s = L.raw();
  int t = absIndex(s, index);
  reserve(s, 2);
  lua_pushvalue(s, t);
  // Moves the table copy below both operands, so key, value, table becomes table, key, value.
  lua_insert(s, -3);
  callHelper(s, kSetTable, 3, 0);
}

bool luaNext(LuaStateRef L, int index) {
  lua_State* s = L.raw();
  int t = absIndex(s, index);
  reserve(s, 3);
  lua_pushvalue(s, t);
  lua_insert(s, -2);
  // The height without the table copy and the key, both of which the call consumes. With the table
  // at 1 and the key at 2, the copy makes 3 and base is 1; a pair brings the top back to 3, while
  // the end of the table leaves it at 1.
  int base = lua_gettop(s) - 2;
  callHelper(s, kNext, 2, LUA_MULTRET);
  return lua_gettop(s) - base == 2;
}

void luaGetField(LuaStateRef L, int index, std::string_view name) {
  lua_State* s = L.raw();
  int t = absIndex(s, index);
  // Room for the table copy, the name and the helper that callHelper pushes.
  reserve(s, 3);
  lua_pushvalue(s, t);
  lua_pushlstring(s, name.data(), name.size());
  callHelper(s, kGetTable, 2, 1);
}

void luaSetField(LuaStateRef L, int index, std::string_view name) {
  lua_State* s = L.raw();
  int t = absIndex(s, index);
  reserve(s, 3);
  lua_pushvalue(s, t);
  // The two inserts build the operand order step by step: value, then table, value, then table,
  // value, name, and finally table, name, value.
  lua_insert(s, -2);
  lua_pushlstring(s, name.data(), name.size());
  lua_insert(s, -2);
  callHelper(s, kSetTable, 3, 0);
}

void luaGetGlobal(LuaStateRef L, std::string_view name) { luaGetField(L, LUA_GLOBALSINDEX, name); }
void luaSetGlobal(LuaStateRef L, std::string_view name) { luaSetField(L, LUA_GLOBALSINDEX, name); }

// Replaces the n top values with their concatenation, running "__concat" where needed. With n = 0
// the result is the empty string.
void luaConcat(LuaStateRef L, int n) {
  reserve(L.raw(), 2);
  callHelper(L.raw(), kConcat, n, 1);
}

bool luaEqual(LuaStateRef L, int index1, int index2) {
  return compare(L.raw(), index1, index2, kEqual);
}
bool luaLessThan(LuaStateRef L, int index1, int index2) {
  return compare(L.raw(), index1, index2, kLessThan);
}
// A raw comparison runs no metamethod, so it needs no protected call.
bool luaRawEqual(LuaStateRef L, int index1, int index2) {
  return lua_rawequal(L.raw(), index1, index2) != 0;
}

void luaRawGet(LuaStateRef L, int index) { lua_rawget(L.raw(), index); }

void luaRawSet(LuaStateRef L, int index) {
  lua_State* s = L.raw();
  const char* refused = nullptr;
  // The library raises for a nil or NaN key, and there is no protected call here, so both are
  // caught beforehand. The type test comes first because lua_tonumber would also convert strings,
  // which are valid keys whatever their text.
  if (lua_isnil(s, -2)) {
    refused = "table index is nil";
  } else if (lua_type(s, -2) == LUA_TNUMBER && std::isnan(lua_tonumber(s, -2))) {
    refused = "table index is NaN";
  }
  if (refused != nullptr) {
    // Key and value are popped as a successful lua_rawset would do, so the stack height is the
    // same either way.
    lua_pop(s, 2);
    throw LuaError(refused);
  }
  lua_rawset(s, index);
}

void luaRawGetI(LuaStateRef L, int index, int n) { lua_rawgeti(L.raw(), index, n); }
void luaRawSetI(LuaStateRef L, int index, int n) { lua_rawseti(L.raw(), index, n); }
// Calls the library directly, unlike luaNext, so the key on top must be nil or one obtained from
// this same table.
bool luaRawNext(LuaStateRef L, int index) { return lua_next(L.raw(), index) != 0; }

void* luaNewUserdata(LuaStateRef L, std::size_t size) { return lua_newuserdata(L.raw(), size); }
// Returns 0 when the name is already registered; the existing metatable is then the one pushed.
int luaNewMetatable(LuaStateRef L, const std::string& name) {
  return luaL_newmetatable(L.raw(), name.c_str());
}
void luaSetMetatable(LuaStateRef L, int index) { lua_setmetatable(L.raw(), index); }
bool luaGetMetatable(LuaStateRef L, int index) { return lua_getmetatable(L.raw(), index) != 0; }
void luaGetFEnv(LuaStateRef L, int index) { lua_getfenv(L.raw(), index); }
// Gives 0 when the value at the index cannot have an environment; the table on top is popped in
// either case.
int luaSetFEnv(LuaStateRef L, int index) { return lua_setfenv(L.raw(), index); }

// On success the upvalue's value is also pushed. With nullopt, nothing is pushed.
std::optional<std::string> luaGetUpvalue(LuaStateRef L, int funcindex, int n) {
  const char* name = lua_getupvalue(L.raw(), funcindex, n);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// Pops the new value only on success; with nullopt it is still on the stack for the caller to
// remove.
std::optional<std::string> luaSetUpvalue(LuaStateRef L, int funcindex, int n) {
  const char* name = lua_setupvalue(L.raw(), funcindex, n);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// The thread is also left on top of L's stack. The returned reference does not keep it from being
// collected, so it must stay reachable from Lua.
LuaStateRef luaNewThread(LuaStateRef L) { return LuaStateRef(lua_newthread(L.raw())); }
LuaCFunction luaAtPanic(LuaStateRef L, LuaCFunction f) { return lua_atpanic(L.raw(), f); }

// Unlike protectedCall, this returns the status and leaves the error value on top for the caller
// to read and pop.
int luaCPCall(LuaStateRef L, LuaCFunction f, void* ud) {
  detail::ProtectedScope scope(L.raw());
  return lua_cpcall(L.raw(), f, ud);
}

int luaStatus(LuaStateRef L) { return lua_status(L.raw()); }

// The coroutine runs as Lua code, so raising and collecting are allowed until it yields, ends or
// fails. An error comes back as the status, with its value on the coroutine's own stack.
int luaResume(LuaStateRef L, int nargs) {
  detail::ProtectedScope scope(L.raw());
  return lua_resume(L.raw(), nargs);
}

void luaRegister(LuaStateRef L, std::string_view name, LuaCFunction f) {
  luaPushCFunction(L, f);
  luaSetGlobal(L, name);
}

int luaGC(LuaStateRef L, GCCONTROL what, int data) {
  // A count only reads a figure: it allocates nothing, runs nothing and raises
  // nothing, so it needs no call into the state.
  if (what == GCCONTROL::GCCOUNT || what == GCCONTROL::GCCOUNTB) {
    return lua_gc(L.raw(), static_cast<int>(what), data);
  }
  // A collection runs finalizers, which may raise; so it runs protected, in a
  // call that a script's hook does not see.
  GcRequest request{static_cast<int>(what), data, 0};
  detail::StateContext& context = detail::contextOf(L.raw());
  const bool was_hidden = context.hooks_hidden;
  context.hooks_hidden = true;
  int status = luaCPCall(L, gcHelper, &request);
  context.hooks_hidden = was_hidden;
  if (status != 0) {
    std::string message = detail::valueText(L.raw(), -1);
    lua_pop(L.raw(), 1);
    throw LuaError(message);
  }
  return request.result;
}

}  // namespace brassvane::scripting
