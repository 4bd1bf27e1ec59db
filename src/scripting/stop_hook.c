/* The count hook behind stop_lua_code. It is C for the reason call_shim.c is: it
   raises a Lua error (lua_error longjmps), and nothing with a destructor may live
   between it and the protected call that catches the error. The decision whether to
   raise is C++, but that frame has returned before lua_error runs. */
#include "scripting/stop_hook.h"

#include <lauxlib.h>
#include <lua.h>
#include <stdatomic.h>

/* Instructions between checks: the check is one relaxed load, so the page path pays
   almost nothing for it. */
enum { kCheckEvery = 1000 };

static atomic_int stopping = 0;

/* The debug library's own hook, which calls a script's hook function: debug.sethook
   installs it, and the stop hook, which keeps the state's one hook slot, calls it
   for the events the script asked for. It is the same function for every state. */
static _Atomic(lua_Hook) script_hook = NULL;
/* Registry key of the table that holds, by thread, what a script asked for: an
   array of its hook mask, its count and the instructions left until its next count
   event. */
static char script_masks_key;

void stop_lua_code(void) { atomic_store_explicit(&stopping, 1, memory_order_relaxed); }

void allow_lua_code(void) { atomic_store_explicit(&stopping, 0, memory_order_relaxed); }

enum { kMaskSlot = 1, kCountSlot = 2, kLeftSlot = 3 };

/* Pushes this thread's record, or nil when its script set no hook. Raw access
   only: nothing here allocates or raises. */
static void push_script_record(lua_State* L) {
  lua_pushlightuserdata(L, &script_masks_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_pushlightuserdata(L, L);
    lua_rawget(L, -2);
    lua_remove(L, -2);
  }
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

static int record_field(lua_State* L, int slot) {
  lua_rawgeti(L, -1, slot);
  int value = (int)lua_tointeger(L, -1);
  lua_pop(L, 1);
  return value;
}

/* The instructions until the next count event: the stop is checked at least every
   kCheckEvery, a script's own count hook exactly as often as it asked. */
static int next_interval(int left) { return left < kCheckEvery ? left : kCheckEvery; }

static void stop_hook(lua_State* L, lua_Debug* ar) {
  lua_Hook script = atomic_load_explicit(&script_hook, memory_order_relaxed);
  int call_script = 0;
  if (script != NULL) {
    push_script_record(L);
    int mask = lua_isnil(L, -1) ? 0 : record_field(L, kMaskSlot);
    if (ar->event != LUA_HOOKCOUNT) {
      call_script = mask != 0;
    } else if (mask & LUA_MASKCOUNT) {
      /* The instructions since the last count event are the hook's count. */
      int left = record_field(L, kLeftSlot) - lua_gethookcount(L);
      if (left <= 0) {
        call_script = 1;
        left = record_field(L, kCountSlot);
      }
      lua_pushinteger(L, left);
      lua_rawseti(L, -2, kLeftSlot);
      if (!atomic_load_explicit(&stopping, memory_order_relaxed)) {
        lua_sethook(L, stop_hook, mask | LUA_MASKCOUNT, next_interval(left));
      }
    }
    lua_pop(L, 1);
  }
  if (call_script) script(L, ar);
  if (ar->event != LUA_HOOKCOUNT) return;
  if (!atomic_load_explicit(&stopping, memory_order_relaxed)) return;
  /* From the first check after the stop on, every instruction of this thread is
     checked, so that a script that catches the error gets no further than its next
     instruction. */
  lua_sethook(L, stop_hook, lua_gethookmask(L) | LUA_MASKCOUNT, 1);
  if (!stop_hook_raises_now(L)) return;
  luaL_where(L, 0);
  lua_pushliteral(L, BRASSVANE_STOP_MESSAGE);
  lua_concat(L, 2);
  lua_error(L);
}

void install_stop_hook(lua_State* L) { lua_sethook(L, stop_hook, LUA_MASKCOUNT, kCheckEvery); }

/* debug.sethook: the library's, whose hook then runs from within the stop hook, so
   that no script takes the stop hook off a thread by setting or clearing a hook. */
static int sethook_keeping_stop(lua_State* L) {
  lua_State* L1 = lua_isthread(L, 1) ? lua_tothread(L, 1) : L;
  int nargs = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, nargs, 0);
  lua_Hook set = lua_gethook(L1);
  int mask = set == NULL || set == stop_hook ? 0 : lua_gethookmask(L1);
  int count = lua_gethookcount(L1);
  if (mask != 0) atomic_store_explicit(&script_hook, set, memory_order_relaxed);
  lua_pushlightuserdata(L, &script_masks_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlightuserdata(L, &script_masks_key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_pushlightuserdata(L, L1);
  if (mask != 0) {
    lua_createtable(L, 3, 0);
    lua_pushinteger(L, mask);
    lua_rawseti(L, -2, kMaskSlot);
    lua_pushinteger(L, count);
    lua_rawseti(L, -2, kCountSlot);
    lua_pushinteger(L, count);
    lua_rawseti(L, -2, kLeftSlot);
  } else {
    lua_pushnil(L);
  }
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (atomic_load_explicit(&stopping, memory_order_relaxed)) {
    count = 1;
  } else if (mask & LUA_MASKCOUNT) {
    count = next_interval(count);
  } else {
    count = kCheckEvery;
  }
  lua_sethook(L1, stop_hook, mask | LUA_MASKCOUNT, count);
  return 0;
}

void install_stop_aware_sethook(lua_State* L) {
  lua_getglobal(L, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "sethook");
  lua_pushcclosure(L, sethook_keeping_stop, 1);
  lua_setfield(L, -2, "sethook");
  lua_pop(L, 1);
}
