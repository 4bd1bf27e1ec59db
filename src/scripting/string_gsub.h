// The program's string.gsub (string_gsub.c): the Lua 5.1 function, result for result
// and error for error, made fast for page-sized texts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

// Puts the program's gsub into the string table of a state whose standard libraries
// are open, in place of the library's.
void install_string_gsub(struct lua_State* L);

#ifdef __cplusplus
}
#endif
