/* string.gsub, as Lua 5.1 defines it, made fast for page-sized subjects and cheap on
   short ones.

   The pattern is compiled (lua_pattern_compile.c) and tried (lua_pattern.c) only where
   a match can start: a pattern of literal bytes alone at the occurrences memmem finds,
   any other one at the bytes its first consuming item accepts. A short pattern's code is made once and
   kept, by its string, for the calls after; a long one is compiled only as far as
   matching reads it. The result grows on the C stack and then in one block of
   memory, into which the spans between matches, and the spans between escapes of a
   replacement text, are copied whole. Results, counts and errors (texts, argument
   checks and their order) are the library's. Like the library, it reads its third
   argument again at every match, so a script that changes it (debug.setlocal) in the
   middle of a call gets what the library gives.

   What the call's memory depends on is kept where no script reaches: the subject,
   the pattern, the pattern's code, the result's block and the replacement text or
   answer in use sit in the call's record on the stack of a thread of this function's
   own (the keeper), which only the registry refers to; never in the call's stack
   slots, which debug.setlocal can overwrite, so that the call shows a script the
   slots the library's shows. The record is made before the first thing that can run
   a script or the collector (a replacement function, a table's __index, a new block,
   which may run a finalizer); a call that meets none of them makes none.

   It is C, like call_shim.c: Lua errors raised here longjmp through these frames, and
   nothing here has a destructor. A call that ends in an error leaves its record on
   the keeper, and the next record made by the same thread at that depth of the C
   stack or above drops it. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "scripting/lua_pattern.h"
#include "scripting/string_gsub.h"

/* Patterns of up to this many bytes are compiled whole and kept, in two generations
   of up to CACHE_GENERATION patterns: when the newer one is full, the older one goes. */
#define CACHED_PATTERN 256
#define CACHE_GENERATION 32

/* The result starts on the C stack, in this many bytes. */
#define RESULT_ON_STACK 1024

/* The last call's block, when it is no larger than KEPT_BLOCK, waits in the keeper for
   the next call: a page script rewrites page after page of about the same size, and a
   fresh block of that size each time makes the allocator give the memory back and
   fault it in again. A call takes the block out, so that a gsub inside a replacement
   function makes its own; a call that ends in an error leaves it to the collector. The
   block of a long pattern's code waits in the same way. */
#define KEPT_BLOCK (4u << 20)

/* The keeper's slots; the records follow. */
enum {
  KEPT_BLOCK_SLOT = 1,
  CACHE_SLOT,       /* pattern string -> code, the newer generation */
  OLD_CACHE_SLOT,   /* the older generation */
  CACHE_COUNT_SLOT, /* patterns in the newer generation */
  FOUND_CODE_SLOT,  /* the code the cache gave the last call: the running call's until it
                       has a record */
  LAST_PATTERN_SLOT, /* that call's pattern */
  LAST_SLOT,        /* a Last, for those two */
  SPARE_CODE_SLOT,  /* the block of the last long pattern's code, for the next */
  FIRST_RECORD
};

/* A record's slots, from its first. */
enum {
  AT_FRAME,  /* the call's frame on the C stack */
  AT_THREAD, /* the thread it runs in */
  AT_SUBJECT,
  AT_PATTERN,
  AT_BLOCK, /* the result's block */
  AT_CODE,  /* the pattern's code, when it is a block */
  AT_VALUE, /* the replacement text or the answer being added */
  RECORD_SLOTS
};

/* The last short pattern and its code, as pointers, so that a call with the same
   pattern again (the very same string, which the keeper holds) finds its code without
   a look into the cache. */
typedef struct Last {
  const char* pattern;
  PatternCode* code;
} Last;

static char keeper_key;
static _Thread_local char thread_mark;

typedef struct Call {
  lua_State* L;
  lua_State* keeper;
  int record;          /* the record's first slot on the keeper, 0 while there is none */
  int found_code;      /* the code is the cache's, in FOUND_CODE_SLOT */
  int lazy;            /* the code is compiled as matching reaches it */
  const char* value;   /* the text kept at AT_VALUE */
  /* The replacement in slot 3 as last read, and whether a script may have run since:
     only a script can change it. */
  int kind, changed;
  const char* text;
  size_t text_length;
  LuaPattern pattern;
  /* The result so far: in `stack` until it outgrows it, then in the block at AT_BLOCK,
     the first of them with room for `first` bytes. */
  char* data;
  size_t length, room, first;
  char stack[RESULT_ON_STACK];
} Call;

static void make_keeper(lua_State* L) {
  lua_State* keeper;
  lua_pushlightuserdata(L, &keeper_key);
  keeper = lua_newthread(L);
  if (!lua_checkstack(keeper, FIRST_RECORD + 8 * RECORD_SLOTS)) luaL_error(L, "stack overflow");
  lua_pushnil(L);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushinteger(L, 0);
  lua_pushnil(L);
  lua_pushnil(L);
  memset(lua_newuserdata(L, sizeof(Last)), 0, sizeof(Last));
  lua_pushnil(L);
  lua_xmove(L, keeper, FIRST_RECORD - 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

/* Read before anything else of the call: making it anew may run the collector. */
static lua_State* keeper_of(lua_State* L) {
  lua_State* keeper;
  lua_pushlightuserdata(L, &keeper_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  keeper = lua_tothread(L, -1);
  lua_pop(L, 1);
  if (keeper == NULL) {
    make_keeper(L);
    return keeper_of(L);
  }
  return keeper;
}

/* Makes the call's record, once: from here on the call may run scripts and the
   collector. The subject, the pattern and the third argument are still those the call
   read, since nothing could have changed them before. */
static void keep(Call* c) {
  lua_State* L = c->L;
  lua_State* keeper = c->keeper;
  int top;
  if (c->record) return;
  /* Records left by calls that ended in an error: of another thread, or of this one
     at this depth or deeper. The calls still running are further up the C stack, at
     higher addresses, as stacks grow down on the machines the program runs on. */
  top = lua_gettop(keeper);
  while (top >= FIRST_RECORD + RECORD_SLOTS - 1) {
    int first = top - RECORD_SLOTS + 1;
    if (lua_touserdata(keeper, first + AT_THREAD) == &thread_mark &&
        (uintptr_t)lua_touserdata(keeper, first + AT_FRAME) > (uintptr_t)c)
      break;
    top = first - 1;
  }
  lua_settop(keeper, top);
  if (!lua_checkstack(keeper, RECORD_SLOTS + 4)) luaL_error(L, "stack overflow");
  c->record = top + 1;
  lua_pushlightuserdata(keeper, c);
  lua_pushlightuserdata(keeper, &thread_mark);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_xmove(L, keeper, 2);
  lua_pushnil(keeper);
  if (c->found_code)
    lua_pushvalue(keeper, FOUND_CODE_SLOT);
  else
    lua_pushnil(keeper);
  lua_pushvalue(L, 3);
  lua_xmove(L, keeper, 1);
  c->value = lua_type(keeper, -1) == LUA_TSTRING ? lua_tostring(keeper, -1) : NULL;
}

/* Makes room for n more bytes of result. */
static void result_grow(Call* c, size_t n) {
  lua_State* L = c->L;
  lua_State* keeper = c->keeper;
  size_t room;
  char* data;
  if (n > (size_t)-1 / 2 - c->length) luaL_error(L, "string length overflow");
  c->changed = 1;
  if (c->data == c->stack)
    room = c->first > 2 * sizeof c->stack ? c->first : 2 * sizeof c->stack;
  else
    room = c->room * 2 + 64;
  if (room < c->length + n) room = c->length + n;
  keep(c);
  if (lua_type(keeper, KEPT_BLOCK_SLOT) == LUA_TUSERDATA &&
      lua_objlen(keeper, KEPT_BLOCK_SLOT) >= room) {
    data = (char*)lua_touserdata(keeper, KEPT_BLOCK_SLOT);
    room = lua_objlen(keeper, KEPT_BLOCK_SLOT);
    lua_pushvalue(keeper, KEPT_BLOCK_SLOT);
    lua_pushnil(keeper);
    lua_replace(keeper, KEPT_BLOCK_SLOT);
  } else {
    /* The old block stays kept while the collector may run. */
    data = (char*)lua_newuserdata(L, room);
    lua_xmove(L, keeper, 1);
  }
  memcpy(data, c->data, c->length);
  lua_replace(keeper, c->record + AT_BLOCK);
  c->data = data;
  c->room = room;
}

/* Adds n bytes at s, which stay where they are whatever runs while the result grows:
   the subject's, or kept in the record, or on the C stack. */
static void result_add(Call* c, const char* s, size_t n) {
  if (n == 0) return;
  if (c->room - c->length < n) result_grow(c, n);
  memcpy(c->data + c->length, s, n);
  c->length += n;
}

/* Adds capture i of the match [s, e); a position in the text form the library gives
   numbers. */
static void add_capture(Call* c, int i, const char* s, const char* e) {
  size_t n;
  const char* text = lua_pattern_capture_text(&c->pattern, i, s, e, &n);
  if (text) {
    result_add(c, text, n);
  } else {
    char number[LUAI_MAXNUMBER2STR];
    int length = snprintf(number, sizeof number, LUA_NUMBER_FMT,
                          (lua_Number)lua_pattern_position(&c->pattern, i));
    result_add(c, number, (size_t)length);
  }
}

/* Adds a replacement text for the match [s, e): "%0" is the match, "%1".."%9" a
   capture, "%" and any other byte that byte; a "%" at the very end takes the text's
   terminating zero byte. */
static void add_text(Call* c, const char* text, size_t n, const char* s, const char* e) {
  const char* end = text + n;
  while (text < end) {
    const char* escape = (const char*)memchr(text, '%', (size_t)(end - text));
    if (escape == NULL) {
      result_add(c, text, (size_t)(end - text));
      return;
    }
    result_add(c, text, (size_t)(escape - text));
    {
      unsigned char b = (unsigned char)escape[1]; /* the zero after the text, at its end */
      if (b == '0')
        result_add(c, s, (size_t)(e - s));
      else if (b >= '1' && b <= '9')
        add_capture(c, b - '1', s, e);
      else
        result_add(c, (const char*)&escape[1], 1);
    }
    text = escape + 2;
  }
}

/* Adds the value on top of the stack as the answer for the match [s, e), and pops it:
   the match itself for false or nil, else the string or number. */
static void add_value(Call* c, const char* s, const char* e) {
  lua_State* L = c->L;
  const char* answer;
  size_t n;
  for (;;) {
    if (!lua_toboolean(L, -1)) {
      lua_pop(L, 1);
      result_add(c, s, (size_t)(e - s));
      return;
    }
    if (lua_type(L, -1) == LUA_TSTRING) break;
    if (lua_type(L, -1) != LUA_TNUMBER)
      luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    lua_tolstring(L, -1, NULL); /* its text form; the collector may run */
  }
  keep(c);
  lua_xmove(L, c->keeper, 1);
  lua_replace(c->keeper, c->record + AT_VALUE);
  answer = lua_tolstring(c->keeper, c->record + AT_VALUE, &n);
  c->value = answer;
  result_add(c, answer, n);
}

/* Adds what the replacement in slot 3, as it is now, makes of the match [s, e). */
static void add_replacement(Call* c, const char* s, const char* e) {
  lua_State* L = c->L;
  if (c->changed) {
    /* Read again: a script may have run since, and changed it. */
    c->changed = 0;
    c->kind = lua_type(L, 3);
    while (c->kind == LUA_TNUMBER) {
      /* The library makes the slot's number its text here too; the collector may run. */
      keep(c);
      lua_tolstring(L, 3, NULL);
      c->kind = lua_type(L, 3);
    }
    if (c->kind == LUA_TSTRING) {
      c->text = lua_tolstring(L, 3, &c->text_length);
      if (c->record && c->text != c->value) {
        lua_pushvalue(L, 3);
        lua_xmove(L, c->keeper, 1);
        lua_replace(c->keeper, c->record + AT_VALUE);
        c->value = c->text;
      }
    }
  }
  if (c->kind == LUA_TSTRING) {
    add_text(c, c->text, c->text_length, s, e);
    return;
  }
  c->changed = 1;
  if (c->kind == LUA_TFUNCTION || c->kind == LUA_TTABLE) {
    keep(c);
    if (c->kind == LUA_TFUNCTION) {
      int count;
      lua_pushvalue(L, 3);
      count = lua_pattern_push_captures(&c->pattern, s, e);
      lua_call(L, count, 1);
    } else {
      lua_pattern_push_capture(&c->pattern, 0, s, e);
      lua_gettable(L, 3);
    }
  } else {
    /* Made something else since the call checked it: the value itself is the answer,
       as the library takes it at the first match after the change (at the later ones,
       the library takes what its own stack slots hold). */
    lua_pushvalue(L, 3);
  }
  add_value(c, s, e);
}

static void* grow_code(void* context, size_t* size) {
  Call* c = (Call*)context;
  lua_State* keeper = c->keeper;
  void* block;
  keep(c);
  c->changed = 1;
  if (c->lazy && lua_type(keeper, SPARE_CODE_SLOT) == LUA_TUSERDATA &&
      lua_objlen(keeper, SPARE_CODE_SLOT) >= *size) {
    block = lua_touserdata(keeper, SPARE_CODE_SLOT);
    *size = lua_objlen(keeper, SPARE_CODE_SLOT);
    lua_pushvalue(keeper, SPARE_CODE_SLOT);
    lua_pushnil(keeper);
    lua_replace(keeper, SPARE_CODE_SLOT);
  } else {
    /* The code's old block stays kept while the collector may run. */
    block = lua_newuserdata(c->L, *size);
    lua_xmove(c->L, keeper, 1);
  }
  lua_replace(keeper, c->record + AT_CODE);
  return block;
}

/* Puts the code at AT_CODE into the cache, under the pattern. */
static void remember_code(Call* c) {
  lua_State* L = c->L;
  lua_State* keeper = c->keeper;
  lua_Integer count = lua_tointeger(keeper, CACHE_COUNT_SLOT);
  keep(c);
  c->changed = 1;
  if (count >= CACHE_GENERATION) {
    lua_newtable(L);
    lua_xmove(L, keeper, 1);
    lua_pushvalue(keeper, CACHE_SLOT);
    lua_replace(keeper, OLD_CACHE_SLOT);
    lua_replace(keeper, CACHE_SLOT);
    count = 0;
  }
  /* Set in this thread, which reports a failure to grow the table as an error. */
  lua_pushvalue(keeper, CACHE_SLOT);
  lua_pushvalue(keeper, c->record + AT_PATTERN);
  lua_pushvalue(keeper, c->record + AT_CODE);
  lua_xmove(keeper, L, 3);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  lua_pushinteger(keeper, count + 1);
  lua_replace(keeper, CACHE_COUNT_SLOT);
}

/* The code the cache has for the pattern in slot 2, left in FOUND_CODE_SLOT. */
static PatternCode* cached_code(Call* c, int cache) {
  lua_State* keeper = c->keeper;
  lua_pushvalue(c->L, 2);
  lua_xmove(c->L, keeper, 1);
  lua_rawget(keeper, cache);
  if (lua_type(keeper, -1) != LUA_TUSERDATA) {
    lua_pop(keeper, 1);
    return NULL;
  }
  lua_replace(keeper, FOUND_CODE_SLOT);
  c->found_code = 1;
  return (PatternCode*)lua_touserdata(keeper, FOUND_CODE_SLOT);
}

static void compile_pattern(Call* c, const char* p, size_t length, void* scratch,
                            size_t scratch_size) {
  lua_State* keeper = c->keeper;
  Last* last;
  PatternCode* code;
  void* block;
  if (length > CACHED_PATTERN) {
    c->lazy = 1;
    lua_pattern_start(&c->pattern, c->L, p, length, scratch, scratch_size, grow_code, c, 0);
    return;
  }
  last = (Last*)lua_touserdata(keeper, LAST_SLOT);
  if (last->pattern == p) {
    c->found_code = 1;
    lua_pattern_use(&c->pattern, c->L, last->code);
    return;
  }
  /* The last code may have no holder but FOUND_CODE_SLOT, which the look-up changes. */
  last->pattern = NULL;
  if (!lua_checkstack(keeper, 2)) luaL_error(c->L, "stack overflow");
  code = cached_code(c, CACHE_SLOT);
  if (code == NULL && (code = cached_code(c, OLD_CACHE_SLOT)) != NULL) remember_code(c);
  if (code == NULL) {
    keep(c);
    lua_pattern_start(&c->pattern, c->L, p, length, scratch, scratch_size, grow_code, c, 1);
    block = lua_newuserdata(c->L, lua_pattern_code_size(&c->pattern));
    lua_pattern_copy_code(&c->pattern, block);
    lua_xmove(c->L, keeper, 1);
    lua_replace(keeper, c->record + AT_CODE);
    remember_code(c);
    code = (PatternCode*)block;
    lua_pushvalue(keeper, c->record + AT_CODE);
    lua_replace(keeper, FOUND_CODE_SLOT);
  }
  lua_pattern_use(&c->pattern, c->L, code);
  lua_pushvalue(c->L, 2);
  lua_xmove(c->L, keeper, 1);
  lua_replace(keeper, LAST_PATTERN_SLOT);
  last->pattern = p;
  last->code = code;
}

/* Slot i's string, which the argument checks made it. */
static const char* string_at(lua_State* L, int i, size_t* length) {
  if (lua_type(L, i) != LUA_TSTRING) luaL_typerror(L, i, "string"); /* a finalizer's doing */
  return lua_tolstring(L, i, length);
}

static int string_gsub(lua_State* L) {
  size_t length, pattern_length;
  const char* subject;
  const char* p;
  int kind, most, converted;
  const char* end;
  const char* at;     /* where the next match is tried */
  const char* copied; /* the subject before this is in the result */
  const char* literal;
  size_t literal_length;
  int n = 0, anchored;
  Call c;
  union {
    max_align_t align;
    char bytes[LUA_PATTERN_SCRATCH];
  } scratch;
  c.keeper = keeper_of(L);
  /* Two strings: nothing to convert, so nothing can run before the call reads them. */
  converted = lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING;
  subject = luaL_checklstring(L, 1, &length);
  p = luaL_checklstring(L, 2, &pattern_length);
  kind = lua_type(L, 3);
  /* One more than the subject's length, made an int as the library makes it: a subject
     of 2^31 - 1 bytes or more gets what the library gives it. */
  most = luaL_optint(L, 4, (lua_Integer)length + 1);
  luaL_argcheck(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION ||
                       kind == LUA_TTABLE,
                3, "string/function/table expected");
  if (converted) {
    /* Read again: making a number a string above may have run a finalizer. */
    subject = string_at(L, 1, &length);
    p = string_at(L, 2, &pattern_length);
  }
  c.L = L;
  c.record = 0;
  c.found_code = 0;
  c.lazy = 0;
  c.value = NULL;
  c.changed = 1;
  c.data = c.stack;
  c.length = 0;
  c.room = sizeof c.stack;
  /* Room for the subject and some growth: a page's rewrite mostly adds a little. */
  c.first = length + length / 8 + 64;
  compile_pattern(&c, p, pattern_length, &scratch, sizeof scratch);
  end = subject + length;
  at = subject;
  copied = subject;
  c.pattern.subject = subject;
  c.pattern.subject_end = end;
  literal = lua_pattern_literal(&c.pattern, &literal_length);
  anchored = lua_pattern_anchored(&c.pattern);
  while (n < most) {
    const char* e;
    size_t step;
    if (literal) {
      /* Every match is an occurrence of the bytes, and none is empty. */
      at = (const char*)memmem(at, (size_t)(end - at), literal, literal_length);
      if (at == NULL) break;
      e = at + literal_length;
    } else {
      at = lua_pattern_next_start(&c.pattern, at);
      if (at == NULL) break;
      e = lua_pattern_match(&c.pattern, at);
    }
    if (e) {
      n++;
      result_add(&c, copied, (size_t)(at - copied));
      add_replacement(&c, at, e);
      copied = e;
    }
    /* After an empty match or none, the byte stays and the next try is after it. */
    step = (e != NULL && e > at) ? (size_t)(e - at) : 1;
    if (anchored || step > (size_t)(end - at)) break;
    at += step;
  }
  if (n == 0) {
    /* Nothing replaced: the subject itself, the very string that a copy of it would
       intern to. */
    if (c.record) {
      lua_pushvalue(c.keeper, c.record + AT_SUBJECT);
      lua_xmove(c.keeper, L, 1);
    } else {
      lua_pushvalue(L, 1);
    }
  } else {
    result_add(&c, copied, (size_t)(end - copied));
    lua_pushlstring(L, c.data, c.length);
    if (c.data != c.stack && c.room <= KEPT_BLOCK) {
      lua_pushvalue(c.keeper, c.record + AT_BLOCK);
      lua_replace(c.keeper, KEPT_BLOCK_SLOT);
    }
  }
  if (c.lazy && c.record && lua_type(c.keeper, c.record + AT_CODE) == LUA_TUSERDATA &&
      lua_objlen(c.keeper, c.record + AT_CODE) <= KEPT_BLOCK) {
    lua_pushvalue(c.keeper, c.record + AT_CODE);
    lua_replace(c.keeper, SPARE_CODE_SLOT);
  }
  if (c.record) lua_settop(c.keeper, c.record - 1);
  lua_pushinteger(L, n);
  return 2;
}

void install_string_gsub(lua_State* L) {
  make_keeper(L);
  lua_getglobal(L, "string");
  lua_pushcfunction(L, string_gsub);
  lua_setfield(L, -2, "gsub");
  lua_pop(L, 1);
}
