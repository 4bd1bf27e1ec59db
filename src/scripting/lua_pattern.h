// A Lua 5.1 pattern, compiled once into a list of items and matched over a subject
// (lua_pattern.c). C, because its errors are Lua errors raised with longjmp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

// The most captures a pattern may open; the 33rd raises "too many captures".
#define LUA_PATTERN_MAX_CAPTURES 32

typedef struct ByteSet {
  uint64_t bits[4];
} ByteSet;

// Where the rest of a pattern can start: `known` when every match of it begins with a
// byte of `set` (`single` is that byte when there is only one, else -1). Reaching a
// byte outside the set, the rest fails before it meets any malformed part.
typedef struct FirstBytes {
  int known;
  int single;
  ByteSet set;
} FirstBytes;

typedef struct PatternItem PatternItem;
typedef struct PatternChoice PatternChoice;

typedef struct LuaPattern {
  struct lua_State* L;
  PatternItem* items;
  int count;
  int anchored;          // "^" at the start: a match only at the subject's start
  int captures;          // captures a whole match holds
  uint32_t positions;    // captures that are positions, one bit each
  uint32_t unfinished;   // captures still open at the pattern's end
  FirstBytes start;      // where a match can start (unknown when anchored)
  const char* subject;
  const char* subject_end;
  PatternChoice* choices;
  const char* capture_start[LUA_PATTERN_MAX_CAPTURES];
  const char* capture_end[LUA_PATTERN_MAX_CAPTURES];
} LuaPattern;

// The bytes of storage that lua_pattern_compile needs for the pattern: little for one
// without magic bytes, about 140 for each byte of any other.
size_t lua_pattern_storage(const char* p, size_t length);

// Compiles the pattern (up to its first zero byte, as the library reads it) into
// `storage`. Raises nothing: a malformed part becomes an item that raises its error
// when matching reaches it.
void lua_pattern_compile(LuaPattern* pattern, struct lua_State* L, const char* p,
                         size_t length, void* storage);

// When the pattern is its literal bytes alone, they and their count, else NULL.
const char* lua_pattern_literal(const LuaPattern* pattern, size_t* length);

// The first place at or after `s` where a match can start, or NULL if there is none.
const char* lua_pattern_next_start(const LuaPattern* pattern, const char* s);

// Matches at `s` and returns the match's end, or NULL. Captures are then in
// capture_start/capture_end.
const char* lua_pattern_match(LuaPattern* pattern, const char* s);

// Pushes capture `i` of the match [s, e) as the library gives it: the whole match for
// capture 0 of a pattern without captures, a position as a number.
void lua_pattern_push_capture(LuaPattern* pattern, int i, const char* s, const char* e);

// Pushes every capture of the match (the whole match if there is none) and returns how
// many it pushed.
int lua_pattern_push_captures(LuaPattern* pattern, const char* s, const char* e);

// The bytes of capture `i` of the match [s, e), without pushing them; NULL when the
// capture is a position, which only lua_pattern_push_capture gives. Raises the
// library's errors for a capture that does not exist or is unfinished.
const char* lua_pattern_capture_text(LuaPattern* pattern, int i, const char* s,
                                     const char* e, size_t* length);

#ifdef __cplusplus
}
#endif
