/* The count hook behind stop_lua_code, and the hook functions that scripts call in
   its place, which keep it out of their sight. It is C for the reason call_shim.c
   is: it raises a Lua error (lua_error longjmps), and nothing with a destructor may
   live between it and the protected call that catches the error. The decision
   whether to raise is C++, but that frame has returned before lua_error runs. */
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

/* The library's own debug.sethook, debug.gethook, coroutine.create and
   coroutine.wrap, the same for every state. The program's versions call them as
   plain C functions in their own frame, not through lua_call: so no hook event of a
   call of theirs reaches a script's hook, their argument errors name the function
   the script called, and no upvalue hands a script the library's sethook, with which
   it could take the stop hook off its thread. */
static _Atomic(lua_CFunction) library_sethook = NULL;
static _Atomic(lua_CFunction) library_gethook = NULL;
static _Atomic(lua_CFunction) library_create = NULL;
static _Atomic(lua_CFunction) library_wrap = NULL;

/* Registry key of the table that holds, by thread (weak keys, so that a collected
   coroutine takes its record along), what its script asked for: the events its hook
   function gets, its count, and what debug.gethook shows for the thread, as plain
   Lua would show it. */
static char script_masks_key;

void stop_lua_code(void) { atomic_store_explicit(&stopping, 1, memory_order_relaxed); }

int lua_code_stopped(void) { return atomic_load_explicit(&stopping, memory_order_relaxed); }

void allow_lua_code(void) { atomic_store_explicit(&stopping, 0, memory_order_relaxed); }

enum {
  kMaskSlot = 1,      /* The events the script's hook function gets (0: none). */
  kCountSlot = 2,     /* Its count. */
  kFunctionSlot = 3,  /* What debug.gethook shows: the function (nil for none), */
  kMaskTextSlot = 4   /* and the mask letters. */
};

/* Pushes the record of the thread whose key is at the top (popping the key), or
   nil when its script set no hook. Raw access only: nothing here allocates or
   raises. */
static void push_record_of_key(lua_State* L) {
  lua_pushlightuserdata(L, &script_masks_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_insert(L, -2);
    lua_rawget(L, -2);
    lua_remove(L, -2);
  } else {
    lua_pop(L, 2);
    lua_pushnil(L);
  }
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

/* The running thread's record, or nil. */
static void push_script_record(lua_State* L) {
  lua_pushthread(L);
  push_record_of_key(L);
}

static int record_field(lua_State* L, int slot) {
  lua_rawgeti(L, -1, slot);
  int value = (int)lua_tointeger(L, -1);
  lua_pop(L, 1);
  return value;
}

/* The stop hook's events and count for a script's mask and count. The count is
   the script's own whenever it asks for count events, so that they come exactly as
   plain Lua sends them: instructions run inside a hook function count too, and an
   event they reach is lost, which no other count could follow. A count rarer than
   the stop's checks adds line events, at which the stop is checked as well: every
   loop and every function entered gives one. */
static int stop_hook_mask(int script_mask, int script_count) {
  if (!(script_mask & LUA_MASKCOUNT)) return script_mask | LUA_MASKCOUNT;
  return script_count > kCheckEvery ? script_mask | LUA_MASKLINE : script_mask;
}

static int stop_hook_count(int script_mask, int script_count) {
  return script_mask & LUA_MASKCOUNT ? script_count : kCheckEvery;
}

static int event_mask(int event) {
  switch (event) {
    case LUA_HOOKCALL:
      return LUA_MASKCALL;
    case LUA_HOOKRET:
    case LUA_HOOKTAILRET:
      return LUA_MASKRET;
    case LUA_HOOKLINE:
      return LUA_MASKLINE;
    default:
      return LUA_MASKCOUNT;
  }
}

static void stop_hook(lua_State* L, lua_Debug* ar) {
  /* The stop is checked at every event, not only at count events: a script's count
     may be far rarer than the stop's checks, and instructions that run inside a
     script's hook function count down the hook count too, so in a loop with a line
     hook every count event could fall inside it, where Lua raises none. */
  const int stopped = atomic_load_explicit(&stopping, memory_order_relaxed);
  lua_Hook script = atomic_load_explicit(&script_hook, memory_order_relaxed);
  /* Once Lua code is allowed again after a stop, a thread goes back to the count of
     what its script set. */
  const int restore = !stopped && lua_gethookcount(L) == 1;
  /* Most events: no stop, no script's hook and nothing to restore. */
  if (!stopped && script == NULL && !restore) return;
  /* A collection that the binding runs between a script's runs is called as a C
     function: plain Lua shows no such call, and it runs no Lua code to stop. */
  if (stop_hook_ignores_now(L)) return;
  if (stopped) {
    /* From the first check after the stop on, every instruction of this thread is
       checked, so that a script that catches the error gets no further than its
       next instruction. */
    lua_sethook(L, stop_hook, lua_gethookmask(L) | LUA_MASKCOUNT, 1);
    if (stop_hook_raises_now(L)) {
      luaL_where(L, 0);
      lua_pushliteral(L, BRASSVANE_STOP_MESSAGE);
      lua_concat(L, 2);
      lua_error(L);
    }
  }
  if (script == NULL && !restore) return;
  push_script_record(L);
  const int has_record = !lua_isnil(L, -1);
  int mask = has_record ? record_field(L, kMaskSlot) : 0;
  const int count = has_record ? record_field(L, kCountSlot) : 0;
  lua_pop(L, 1);
  /* The library's sethook asks for count events only with a count of one or more.
     A script reaches the records through debug.getregistry and may write any count
     there; taken as the stop hook's own, a count below one would count down for
     some four billion instructions before the stop is checked again. */
  if (count < 1) mask &= ~LUA_MASKCOUNT;
  if (restore && stop_hook_count(mask, count) != 1) {
    lua_sethook(L, stop_hook, stop_hook_mask(mask, count), stop_hook_count(mask, count));
  }
  /* A count event is the script's only at the script's own count, not at the
     stop's every-instruction checks. */
  const int wanted = ar->event == LUA_HOOKCOUNT ? lua_gethookcount(L) == count : 1;
  if (script != NULL && (mask & event_mask(ar->event)) && wanted) script(L, ar);
}

void install_stop_hook(lua_State* L) { lua_sethook(L, stop_hook, LUA_MASKCOUNT, kCheckEvery); }

/* Pushes the table of records, made on first use. */
static void push_records(lua_State* L) {
  lua_pushlightuserdata(L, &script_masks_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, &script_masks_key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

/* Sets the stop hook on a thread for what its script set: with every instruction
   checked once the stop has come. */
static void set_stop_hook(lua_State* L1, int script_mask, int script_count) {
  if (atomic_load_explicit(&stopping, memory_order_relaxed)) {
    lua_sethook(L1, stop_hook, stop_hook_mask(script_mask, script_count) | LUA_MASKCOUNT, 1);
  } else {
    lua_sethook(L1, stop_hook, stop_hook_mask(script_mask, script_count),
                stop_hook_count(script_mask, script_count));
  }
}

/* debug.sethook: the library's, whose hook then runs from within the stop hook, so
   that no script takes the stop hook off a thread by setting or clearing a hook.
   What the library's gethook shows right after the library's own sethook is what
   plain Lua shows until the next sethook of that thread; it is kept for gethook. */
static int sethook_keeping_stop(lua_State* L) {
  const int given_thread = lua_isthread(L, 1);
  lua_State* L1 = given_thread ? lua_tothread(L, 1) : L;
  atomic_load_explicit(&library_sethook, memory_order_relaxed)(L);
  lua_settop(L, given_thread ? 1 : 0);
  lua_Hook set = lua_gethook(L1);
  int mask = set == NULL || set == stop_hook ? 0 : lua_gethookmask(L1);
  if (mask != 0) atomic_store_explicit(&script_hook, set, memory_order_relaxed);
  /* The library's gethook of the same thread (the thread argument, if any, is
     still the first): the function, the mask letters and the count. */
  atomic_load_explicit(&library_gethook, memory_order_relaxed)(L);
  const int shown = lua_gettop(L) - 2;
  const int count = (int)lua_tointeger(L, shown + 2);
  push_records(L);
  if (given_thread) {
    lua_pushvalue(L, 1);
  } else {
    lua_pushthread(L);
  }
  lua_createtable(L, 4, 0);
  lua_pushinteger(L, mask);
  lua_rawseti(L, -2, kMaskSlot);
  lua_pushinteger(L, count);
  lua_rawseti(L, -2, kCountSlot);
  lua_pushvalue(L, shown);
  lua_rawseti(L, -2, kFunctionSlot);
  lua_pushvalue(L, shown + 1);
  lua_rawseti(L, -2, kMaskTextSlot);
  lua_rawset(L, -3);
  set_stop_hook(L1, mask, count);
  return 0;
}

/* debug.gethook: what the script set on the thread, as plain Lua shows it, or
   nil, "", 0 when it set nothing; never the stop hook. */
static int gethook_of_script(lua_State* L) {
  if (lua_isthread(L, 1)) {
    lua_pushvalue(L, 1);
  } else {
    lua_pushthread(L);
  }
  push_record_of_key(L);
  if (lua_isnil(L, -1)) {
    lua_pushliteral(L, "");
    lua_pushinteger(L, 0);
    return 3;
  }
  lua_rawgeti(L, -1, kFunctionSlot);
  lua_rawgeti(L, -2, kMaskTextSlot);
  lua_rawgeti(L, -3, kCountSlot);
  return 3;
}

/* A new thread takes its maker's hook, as lua_newthread copies it: what gethook
   shows for the maker, but no function, since plain Lua keeps hook functions by
   thread and so calls none for the new one. The new thread's script gets no
   events; its stop hook counts as if nothing was set. The thread is at the top. */
static void inherit_script_hook(lua_State* L) {
  lua_State* co = lua_tothread(L, -1);
  push_script_record(L);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  push_records(L);
  lua_pushvalue(L, -3);
  lua_createtable(L, 4, 0);
  lua_pushinteger(L, 0);
  lua_rawseti(L, -2, kMaskSlot);
  lua_rawgeti(L, -4, kCountSlot);
  lua_rawseti(L, -2, kCountSlot);
  lua_rawgeti(L, -4, kMaskTextSlot);
  lua_rawseti(L, -2, kMaskTextSlot);
  lua_rawset(L, -3);
  lua_pop(L, 2);
  set_stop_hook(co, 0, 0);
}

/* coroutine.create: the library's, the new thread inheriting its maker's hook. */
static int create_inheriting_hook(lua_State* L) {
  int results = atomic_load_explicit(&library_create, memory_order_relaxed)(L);
  inherit_script_hook(L);
  return results;
}

/* coroutine.wrap: the library's, whose function holds the new thread as its one
   upvalue. */
static int wrap_inheriting_hook(lua_State* L) {
  int results = atomic_load_explicit(&library_wrap, memory_order_relaxed)(L);
  if (lua_getupvalue(L, -1, 1) != NULL) {
    if (lua_isthread(L, -1)) inherit_script_hook(L);
    lua_pop(L, 1);
  }
  return results;
}

void install_stop_aware_hooks(lua_State* L) {
  struct {
    const char* lib;
    const char* name;
    lua_CFunction ours;
    _Atomic(lua_CFunction)* library;
  } const replaced[] = {
      {"debug", "sethook", sethook_keeping_stop, &library_sethook},
      {"debug", "gethook", gethook_of_script, &library_gethook},
      {"coroutine", "create", create_inheriting_hook, &library_create},
      {"coroutine", "wrap", wrap_inheriting_hook, &library_wrap},
  };
  enum { kReplaced = sizeof replaced / sizeof replaced[0] };
  lua_CFunction theirs[kReplaced];
  const int top = lua_gettop(L);
  for (int i = 0; i < kReplaced; ++i) {
    lua_getglobal(L, replaced[i].lib);
    if (!lua_istable(L, -1)) {
      lua_settop(L, top);
      return;
    }
    lua_getfield(L, -1, replaced[i].name);
    theirs[i] = lua_tocfunction(L, -1);
    lua_settop(L, top);
    /* All four or none: each relies on the others' records. */
    if (theirs[i] == NULL || theirs[i] == replaced[i].ours) return;
  }
  for (int i = 0; i < kReplaced; ++i) {
    atomic_store_explicit(replaced[i].library, theirs[i], memory_order_relaxed);
    lua_getglobal(L, replaced[i].lib);
    lua_pushcfunction(L, replaced[i].ours);
    lua_setfield(L, -2, replaced[i].name);
    lua_settop(L, top);
  }
}
