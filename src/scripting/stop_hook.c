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

void stop_lua_code(void) { atomic_store_explicit(&stopping, 1, memory_order_relaxed); }

void allow_lua_code(void) { atomic_store_explicit(&stopping, 0, memory_order_relaxed); }

static void stop_hook(lua_State* L, lua_Debug* ar) {
  (void)ar;
  if (!atomic_load_explicit(&stopping, memory_order_relaxed)) return;
  /* From the first check after the stop on, every instruction of this thread is
     checked, so that a script that catches the error gets no further than its next
     instruction. */
  lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1);
  if (!stop_hook_raises_now(L)) return;
  luaL_where(L, 0);
  lua_pushliteral(L, BRASSVANE_STOP_MESSAGE);
  lua_concat(L, 2);
  lua_error(L);
}

void install_stop_hook(lua_State* L) { lua_sethook(L, stop_hook, LUA_MASKCOUNT, kCheckEvery); }
