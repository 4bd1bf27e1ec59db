// A Lua 5.1 pattern, compiled item by item into a list (lua_pattern_compile.c) and
// matched over a subject (lua_pattern.c). C, because its errors are Lua errors raised
// with longjmp.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

// The most captures a pattern may open; the 33rd raises "too many captures".
#define LUA_PATTERN_MAX_CAPTURES 32

// Bytes of C stack that hold the code of most patterns, before it needs more room.
#define LUA_PATTERN_SCRATCH 3072

// A pattern's compiled items, in one block of memory that holds no pointer into itself,
// so that it can move and be copied.
typedef struct PatternCode PatternCode;

// Gives a block of at least `*size` bytes for the code to move into, kept alive and
// left alone by everything else until the call ends or the next growth, and sets
// `*size` to its size; raises when it cannot.
typedef void* (*PatternGrow)(void* context, size_t* size);

typedef struct LuaPattern {
  struct lua_State* L;
  PatternCode* code;
  const char* source;  // the pattern, read up to its first zero byte
  PatternGrow grow;
  void* grow_context;
  const char* subject;
  const char* subject_end;
  const char* capture_start[LUA_PATTERN_MAX_CAPTURES];
  const char* capture_end[LUA_PATTERN_MAX_CAPTURES];
} LuaPattern;

// Starts the pattern `p` of `length` bytes (a string that ends with a zero byte, as
// Lua's strings do) in `scratch`, which must be aligned for pointers. With `whole` it
// compiles all of it, into code that needs nothing else; else only what tells where a
// match can start, and the rest as matching reaches it, so that no long run of pattern
// bytes is read before matching needs it; that code reads the pattern where it is,
// which must stay there. The code moves to blocks from `grow` when it outgrows its
// room. Raises nothing about the pattern: a malformed part becomes an item that raises
// its error when matching reaches it, which is where Lua raises it.
void lua_pattern_start(LuaPattern* pattern, struct lua_State* L, const char* p, size_t length,
                       void* scratch, size_t scratch_size, PatternGrow grow, void* grow_context,
                       int whole);

// The bytes that a copy of the (wholly compiled) code takes, and the copy, which the
// pattern then uses. A copy needs neither the pattern nor its scratch.
size_t lua_pattern_code_size(const LuaPattern* pattern);
void lua_pattern_copy_code(LuaPattern* pattern, void* to);

// Uses a copy made by lua_pattern_copy_code, for a call of its own.
void lua_pattern_use(LuaPattern* pattern, struct lua_State* L, PatternCode* code);

// "^" at the start: a match only at the subject's start.
int lua_pattern_anchored(const LuaPattern* pattern);

// When the pattern is its literal bytes alone, they and their count, else NULL.
const char* lua_pattern_literal(const LuaPattern* pattern, size_t* length);

// The first place at or after `s` where a match can start, or NULL if there is none.
const char* lua_pattern_next_start(const LuaPattern* pattern, const char* s);

// Matches at `s` and returns the match's end, or NULL. Captures are then in
// capture_start/capture_end.
const char* lua_pattern_match(LuaPattern* pattern, const char* s);

// Pushes the values of the match [s, e), at most `most` of them, and returns how many
// it pushed: its captures in order, a position as a number, or the whole match when the
// pattern has no captures.
int lua_pattern_push_values(LuaPattern* pattern, const char* s, const char* e, int most);

// The bytes of capture `i` of the match [s, e), without pushing them; NULL when the
// capture is a position (lua_pattern_position gives it). Raises the library's errors
// for a capture that does not exist or is unfinished.
const char* lua_pattern_capture_text(LuaPattern* pattern, int i, const char* s,
                                     const char* e, size_t* length);

// The position (from 1) that position capture `i` holds.
ptrdiff_t lua_pattern_position(const LuaPattern* pattern, int i);

#ifdef __cplusplus
}
#endif
