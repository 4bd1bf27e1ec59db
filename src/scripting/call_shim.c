/* The "__call" metamethod of host-function values. It is C on purpose: it is the one
   place where the binding raises a Lua error (lua_error longjmps), and by the time it
   does, the C++ part of the call (nvmethod__call) has returned and nothing with a
   destructor is alive between here and the protected call that catches the error. */
#include <lua.h>

int nvmethod__call(lua_State* L);

int call_imported_function(lua_State* L) {
  int results = nvmethod__call(L);
  if (results < 0) return lua_error(L);
  return results;
}
