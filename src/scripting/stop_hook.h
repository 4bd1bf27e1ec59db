// Ending Lua code once the program stops: every state gets a count hook at its
// creation (stop_hook.c) that, after the stop, raises a Lua error in whatever Lua
// code runs, so that no script, however it loops, holds up the shutdown.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

// The error that Lua code gets once the program stops.
#define BRASSVANE_STOP_MESSAGE "Brassvane is shutting down."

// From here on, Lua code in every state, and in every state made later, fails
// within a thousand instructions with its position and BRASSVANE_STOP_MESSAGE;
// code that catches the error fails again at its next instruction. Host code, a
// library function that runs long without returning to Lua, and what Lua runs
// with hooks off (a script's hook function, the error handler of the stop's
// error) are not interrupted. Safe in a signal handler and from any thread.
void stop_lua_code(void);
// Whether the stop has come (and Lua code has not been allowed again since).
int lua_code_stopped(void);
// Lets Lua code run again, once the server that stopped it has ended, for
// whatever else the process runs.
void allow_lua_code(void);

// Sets the count hook on a new state; threads made from it inherit it.
void install_stop_hook(struct lua_State* L);

// Makes the hook functions of a state whose standard libraries are open keep the
// stop hook out of the script's sight: debug.sethook keeps it, and a script's hook
// runs from within it for the events the script asked for; debug.gethook shows
// what the script set, as plain Lua does; coroutine.create and coroutine.wrap
// give the new thread its maker's hook as plain Lua shows it. Raises Lua errors:
// only inside a protected call.
void install_stop_aware_hooks(struct lua_State* L);

// Whether the stop hook may raise its error now. C++ (stop_hook.cpp), so that it
// can read the binding's per-state context; it raises nothing itself.
int stop_hook_raises_now(struct lua_State* L);
// Whether the event is one of the binding's own calls, which neither the stop
// nor a script's hook takes part in (stop_hook.cpp).
int stop_hook_ignores_now(struct lua_State* L);

#ifdef __cplusplus
}

namespace brassvane::scripting {

// For host code that steps through a script's values for as long as they go on (an
// array read through its __index until nil): a C __index runs no Lua code, so the
// stop hook never sees such a loop. Throws UserError(BRASSVANE_STOP_MESSAGE) once the
// stop has come.
void failOnceLuaCodeStopped();

}  // namespace brassvane::scripting
#endif
