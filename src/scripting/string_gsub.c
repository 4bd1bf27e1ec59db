/* string.gsub, as Lua 5.1 defines it, made fast for page-sized subjects.

   The pattern is compiled once per call (lua_pattern.c) and tried only where a match
   can start: a pattern of literal bytes alone at the occurrences memmem finds, any
   other one at the bytes its first consuming item accepts. The result grows in one
   block of memory, into which the spans between matches, and the spans between
   escapes of a replacement text, are copied whole. Results, counts and errors (texts,
   argument checks and their order) are the library's.

   It is C, like call_shim.c: Lua errors raised here longjmp through these frames, and
   nothing here has a destructor. The block and a long pattern's compiled form are full
   userdata at fixed stack slots, so the collector frees them whatever error ends the
   call. */
#define _GNU_SOURCE
#include <stddef.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "scripting/lua_pattern.h"
#include "scripting/string_gsub.h"

/* Patterns whose compiled form fits here compile into the C stack (plain ones of any
   length, others up to about 60 bytes); longer ones into a userdata. */
#define SHORT_STORAGE 8192

/* The result: a block in a userdata at stack slot `slot`, made by the first addition
   with room for `first` bytes, and replaced by one twice its size when full.

   The last call's block, when it is no larger than KEPT_BLOCK, waits in the
   function's upvalue for the next call: a page script rewrites page after page of
   about the same size, and a fresh block of that size each time makes the allocator
   give the memory back and fault it in again. A call takes the block out of the
   upvalue, so that a gsub inside a replacement function makes its own; a call that
   ends in an error leaves it to the collector. */
#define KEPT_BLOCK (4u << 20)

typedef struct Result {
  lua_State* L;
  int slot;
  char* data;
  size_t length, room, first;
} Result;

static void result_start(Result* r, lua_State* L, size_t first) {
  r->L = L;
  lua_pushnil(L);
  r->slot = lua_gettop(L);
  r->data = NULL;
  r->length = 0;
  r->room = 0;
  r->first = first;
}

static void result_add(Result* r, const char* s, size_t n) {
  if (n == 0) return;
  if (r->room - r->length < n) {
    size_t room = r->data ? r->room * 2 + 64 : r->first;
    char* data = NULL;
    if (n > (size_t)-1 / 2 - r->length) luaL_error(r->L, "string length overflow");
    if (room - r->length < n) room = r->length + n;
    if (r->data == NULL) {
      lua_pushvalue(r->L, lua_upvalueindex(1));
      if (lua_objlen(r->L, -1) >= room) {
        data = (char*)lua_touserdata(r->L, -1);
        room = lua_objlen(r->L, -1);
        lua_pushnil(r->L);
        lua_replace(r->L, lua_upvalueindex(1));
      } else {
        lua_pop(r->L, 1);
      }
    }
    if (data == NULL) data = (char*)lua_newuserdata(r->L, room);
    if (r->length > 0) memcpy(data, r->data, r->length);
    lua_replace(r->L, r->slot);
    r->data = data;
    r->room = room;
  }
  memcpy(r->data + r->length, s, n);
  r->length += n;
}

/* Pushes the result as a string and keeps its block for the next call. */
static void result_push(Result* r) {
  lua_pushlstring(r->L, r->data, r->length);
  if (r->room <= KEPT_BLOCK) {
    lua_pushvalue(r->L, r->slot);
    lua_replace(r->L, lua_upvalueindex(1));
  }
}

/* Adds the string or number on top of the stack, in its text form, and pops it. */
static void result_add_top(Result* r) {
  size_t n;
  const char* s = lua_tolstring(r->L, -1, &n);
  result_add(r, s, n);
  lua_pop(r->L, 1);
}

/* Adds capture i of the match [s, e). */
static void add_capture(Result* r, LuaPattern* pattern, int i, const char* s, const char* e) {
  size_t n;
  const char* text = lua_pattern_capture_text(pattern, i, s, e, &n);
  if (text) {
    result_add(r, text, n);
  } else {
    lua_pattern_push_capture(pattern, i, s, e);
    result_add_top(r);
  }
}

/* Adds a replacement text for the match [s, e): "%0" is the match, "%1".."%9" a
   capture, "%" and any other byte that byte; a "%" at the very end takes the text's
   terminating zero byte. */
static void add_text(Result* r, LuaPattern* pattern, const char* text, size_t n,
                     const char* s, const char* e) {
  const char* end = text + n;
  while (text < end) {
    const char* escape = (const char*)memchr(text, '%', (size_t)(end - text));
    if (escape == NULL) {
      result_add(r, text, (size_t)(end - text));
      return;
    }
    result_add(r, text, (size_t)(escape - text));
    {
      unsigned char c = (unsigned char)escape[1]; /* the zero after the text, at its end */
      if (c == '0')
        result_add(r, s, (size_t)(e - s));
      else if (c >= '1' && c <= '9')
        add_capture(r, pattern, c - '1', s, e);
      else
        result_add(r, (const char*)&escape[1], 1);
    }
    text = escape + 2;
  }
}

/* Adds what a function's or a table's answer for the match [s, e) says: the match
   itself for false or nil, else the string or number. */
static void add_answer(Result* r, LuaPattern* pattern, int kind, const char* s,
                       const char* e) {
  lua_State* L = r->L;
  if (kind == LUA_TFUNCTION) {
    int n;
    lua_pushvalue(L, 3);
    n = lua_pattern_push_captures(pattern, s, e);
    lua_call(L, n, 1);
  } else {
    lua_pattern_push_capture(pattern, 0, s, e);
    lua_gettable(L, 3);
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    result_add(r, s, (size_t)(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  } else {
    result_add_top(r);
  }
}

static int string_gsub(lua_State* L) {
  size_t length, pattern_length, text_length = 0;
  const char* subject = luaL_checklstring(L, 1, &length);
  const char* p = luaL_checklstring(L, 2, &pattern_length);
  int kind = lua_type(L, 3);
  int most = luaL_optint(L, 4, (int)length + 1);
  const char* text = NULL;
  const char* end = subject + length;
  const char* at = subject;     /* where the next match is tried */
  const char* copied = subject; /* the subject before this is in the result */
  const char* literal;
  size_t literal_length;
  int n = 0;
  LuaPattern pattern;
  union {
    max_align_t align;
    char bytes[SHORT_STORAGE];
  } short_storage;
  void* storage = &short_storage;
  size_t storage_size;
  Result r;
  luaL_argcheck(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION ||
                       kind == LUA_TTABLE,
                3, "string/function/table expected");
  if (kind == LUA_TNUMBER || kind == LUA_TSTRING) text = lua_tolstring(L, 3, &text_length);
  storage_size = lua_pattern_storage(p, pattern_length);
  if (storage_size > sizeof short_storage) storage = lua_newuserdata(L, storage_size);
  lua_pattern_compile(&pattern, L, p, pattern_length, storage);
  pattern.subject = subject;
  pattern.subject_end = end;
  /* Room for the subject and some growth: a page's rewrite mostly adds a little. No
     block is made unless something is replaced. */
  result_start(&r, L, length + length / 8 + 64);
  literal = lua_pattern_literal(&pattern, &literal_length);
  while (n < most) {
    const char* e;
    size_t step;
    if (literal) {
      /* Every match is an occurrence of the bytes, and none is empty. */
      at = (const char*)memmem(at, (size_t)(end - at), literal, literal_length);
      if (at == NULL) break;
      e = at + literal_length;
    } else {
      at = lua_pattern_next_start(&pattern, at);
      if (at == NULL) break;
      e = lua_pattern_match(&pattern, at);
    }
    if (e) {
      n++;
      result_add(&r, copied, (size_t)(at - copied));
      if (text)
        add_text(&r, &pattern, text, text_length, at, e);
      else
        add_answer(&r, &pattern, kind, at, e);
      copied = e;
    }
    /* After an empty match or none, the byte stays and the next try is after it. */
    step = (e != NULL && e > at) ? (size_t)(e - at) : 1;
    if (pattern.anchored || step > (size_t)(end - at)) break;
    at += step;
  }
  if (n == 0) {
    /* Nothing replaced: the subject itself, the very string that a copy of it would
       intern to. */
    lua_pushvalue(L, 1);
  } else {
    result_add(&r, copied, (size_t)(end - copied));
    result_push(&r);
  }
  lua_pushinteger(L, n);
  return 2;
}

void install_string_gsub(lua_State* L) {
  lua_getglobal(L, "string");
  lua_pushnil(L); /* the kept block */
  lua_pushcclosure(L, string_gsub, 1);
  lua_setfield(L, -2, "gsub");
  lua_pop(L, 1);
}
