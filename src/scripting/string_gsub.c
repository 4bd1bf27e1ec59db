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
   answer in use sit in the call's record, in a table that only a thread of this
   function's own (the keeper) holds; never in the call's stack slots, which
   debug.setlocal can overwrite, so that the call shows a script the slots the
   library's shows. The record is made before the first thing that can run a script
   or the collector (a replacement function, a table's __index, a new block, which may
   run a finalizer); a call that meets none of them makes none.

   The registry refers to the keeper, and debug.getregistry shows it to scripts, so
   nothing here trusts what they can do to it: the keeper died at its start, in a call
   of a value that cannot be called, so that no script can resume it or read or set
   its slots; a call takes it from the registry only when its first slot holds a mark
   that no script can make; and a guard that only the keeper holds brings it back from
   the collector, and into the registry again, when a script has taken it out while a
   call still uses it. Its stack never grows past the room that every thread starts
   with: growing it would raise any failure to allocate on the keeper, where nothing
   catches it.

   It is C, like call_shim.c: Lua errors raised here longjmp through these frames, and
   nothing here has a destructor. A call that ends in an error leaves its record, and
   the next record made drops it: records of calls whose thread has no call at that
   level any more, or no string.gsub there. */
#define _GNU_SOURCE
#include <stddef.h>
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

/* The keeper's slots, and then the first record's. It makes no call, so only these and
   a few values being moved are ever on its stack: no more than the LUA_MINSTACK slots
   that every thread starts with. */
enum {
  MARK_SLOT = 1,    /* &keeper_mark: this is a keeper */
  GUARD_SLOT,       /* the guard, which only this slot holds */
  STATE_SLOT,       /* a KeeperState */
  RECORDS_SLOT,     /* the records of the calls, RECORD_SLOTS values each */
  CACHE_SLOT,       /* pattern string -> code, the newer generation */
  OLD_CACHE_SLOT,   /* the older generation */
  KEPT_BLOCK_SLOT,
  FOUND_CODE_SLOT,  /* the code the cache gave the last call: the running call's until it
                       has a record */
  LAST_PATTERN_SLOT, /* that call's pattern */
  SPARE_CODE_SLOT,  /* the block of the last long pattern's code, for the next */
  FIRST_RECORD_SLOT /* the first record, which is all that most calls need; the others
                       are in the records table */
};

/* A record's values, from its first. */
enum {
  AT_THREAD, /* the thread the call runs in */
  AT_LEVEL,  /* the index of its call there, lua_Debug's i_ci */
  AT_SUBJECT,
  AT_PATTERN,
  AT_BLOCK, /* the result's block */
  AT_CODE,  /* the pattern's code, when it is a block */
  AT_VALUE, /* the replacement text or the answer being added */
  RECORD_SLOTS
};

/* The keeper's slots in use, and at most 3 values being moved above them. */
#define KEEPER_TOP (FIRST_RECORD_SLOT + RECORD_SLOTS - 1)
_Static_assert(KEEPER_TOP + 3 <= LUA_MINSTACK, "the keeper's stack must not grow");

typedef struct KeeperState {
  /* The last short pattern and its code, as pointers, so that a call with the same
     pattern again (the very same string, which the keeper holds) finds its code without
     a look into the cache. */
  const char* last_pattern;
  PatternCode* last_code;
  int cached;  /* patterns in the newer generation of the cache */
  int records; /* values in the records, the first one's included */
} KeeperState;

static char keeper_key;
static char keeper_mark;

typedef struct Call {
  lua_State* L;
  lua_State* keeper;
  KeeperState* state;
  int record;          /* the index of the record's first value, 0 while there is none */
  int level;           /* the call's level in its thread */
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

static int string_gsub(lua_State* L);

/* The keeper in the registry, or NULL when the registry holds something else there. */
static lua_State* registered_keeper(lua_State* L) {
  lua_State* keeper;
  lua_pushlightuserdata(L, &keeper_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  keeper = lua_tothread(L, -1);
  lua_pop(L, 1);
  return keeper != NULL && lua_touserdata(keeper, MARK_SLOT) == &keeper_mark ? keeper : NULL;
}

static void register_keeper(lua_State* L, lua_State* keeper) {
  lua_pushlightuserdata(L, &keeper_key);
  lua_pushthread(keeper);
  lua_xmove(keeper, L, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

/* Pushes the records table onto L. */
static void push_records(lua_State* L, lua_State* keeper) {
  lua_pushvalue(keeper, RECORDS_SLOT);
  lua_xmove(keeper, L, 1);
}

/* Pushes value `at` of the record from `first` onto L. */
static void push_record_value(lua_State* L, lua_State* keeper, int first, int at) {
  if (first == 1) {
    lua_pushvalue(keeper, FIRST_RECORD_SLOT + at);
    lua_xmove(keeper, L, 1);
  } else {
    push_records(L, keeper);
    lua_rawgeti(L, -1, first - RECORD_SLOTS + at);
    lua_remove(L, -2);
  }
}

/* Sets value `at` of the record from `first` to the value on top of L, and pops it. In
   the table, the value is set in this thread, which reports a failure to grow the table
   as an error. */
static void set_record_value(lua_State* L, lua_State* keeper, int first, int at) {
  if (first == 1) {
    lua_xmove(L, keeper, 1);
    lua_replace(keeper, FIRST_RECORD_SLOT + at);
  } else {
    push_records(L, keeper);
    lua_insert(L, -2);
    lua_rawseti(L, -2, first - RECORD_SLOTS + at);
    lua_pop(L, 1);
  }
}

/* Whether the record at `first` may belong to a call still running, for a caller at
   `level` in L. A call runs in one thread at one level until it ends; another at that
   level after it would have dropped its record before anything could run, so a
   string.gsub at a record's level of L is the record's own call. Another thread has
   no call running when it is suspended, finished or dead, nor above its own level. */
static int record_live(lua_State* L, int level, lua_State* keeper, int first) {
  lua_State* thread;
  int at;
  lua_Debug ar;
  push_record_value(L, keeper, first, AT_THREAD);
  push_record_value(L, keeper, first, AT_LEVEL);
  thread = lua_tothread(L, -2); /* held by the record */
  at = (int)lua_tointeger(L, -1);
  lua_pop(L, 2);
  if (thread == L) {
    int live;
    if (at >= level || !lua_getstack(L, level - at, &ar)) return 0;
    lua_getinfo(L, "f", &ar);
    live = lua_tocfunction(L, -1) == string_gsub;
    lua_pop(L, 1);
    return live;
  }
  if (thread == NULL || lua_status(thread) != 0 || !lua_getstack(thread, 0, &ar)) return 0;
  return at <= ar.i_ci;
}

/* Drops the records from `first` on. */
static void drop_records(lua_State* L, lua_State* keeper, KeeperState* state, int first) {
  if (state->records > RECORD_SLOTS && state->records >= first) {
    push_records(L, keeper);
    for (; state->records > RECORD_SLOTS && state->records >= first; state->records--) {
      lua_pushnil(L);
      lua_rawseti(L, -2, state->records - RECORD_SLOTS);
    }
    lua_pop(L, 1);
  }
  if (first == 1 && state->records > 0) {
    lua_settop(keeper, FIRST_RECORD_SLOT - 1);
    lua_settop(keeper, KEEPER_TOP);
    state->records = 0;
  }
}

/* Drops the records at the end that belong to no running call. */
static void drop_ended(lua_State* L, int level, lua_State* keeper, KeeperState* state) {
  int first = state->records - RECORD_SLOTS + 1;
  while (first >= 1 && !record_live(L, level, keeper, first)) first -= RECORD_SLOTS;
  drop_records(L, keeper, state, first + RECORD_SLOTS);
}

static void push_guard(lua_State* L, lua_State* keeper);

/* The guard's __gc, which runs when the keeper was out of every script's and the
   registry's reach at a collection, and which keeps it (the guard's metatable holds it
   until the finalizer has run): in the registry again if nothing else is there, and for
   the calls that still use it; else it goes with the next collection. */
static int keep_keeper(lua_State* L) {
  lua_State* keeper;
  lua_State* registered;
  lua_Debug ar;
  lua_getmetatable(L, 1);
  lua_rawgeti(L, -1, 1);
  keeper = lua_tothread(L, -1);
  lua_pop(L, 2);
  /* A guard that a newer one has replaced, or the state closing. */
  if (keeper == NULL || lua_touserdata(keeper, GUARD_SLOT) != lua_touserdata(L, 1)) return 0;
  registered = registered_keeper(L);
  if (registered == keeper) return 0;
  if (registered != NULL) {
    KeeperState* state = (KeeperState*)lua_touserdata(keeper, STATE_SLOT);
    lua_getstack(L, 0, &ar);
    drop_ended(L, ar.i_ci, keeper, state);
    if (state->records == 0) return 0;
  }
  push_guard(L, keeper);
  lua_xmove(L, keeper, 1);
  lua_replace(keeper, GUARD_SLOT);
  if (registered == NULL) register_keeper(L, keeper);
  return 0;
}

/* Pushes a new guard for the keeper, made with its metatable, which holds the keeper. */
static void push_guard(lua_State* L, lua_State* keeper) {
  lua_newuserdata(L, 1);
  if (lua_type(keeper, GUARD_SLOT) == LUA_TUSERDATA) {
    lua_pushvalue(keeper, GUARD_SLOT);
    lua_xmove(keeper, L, 1);
    lua_getmetatable(L, -1);
    lua_remove(L, -2);
  } else {
    lua_createtable(L, 1, 1);
    lua_pushcfunction(L, keep_keeper);
    lua_setfield(L, -2, "__gc");
    lua_pushthread(keeper);
    lua_xmove(keeper, L, 1);
    lua_rawseti(L, -2, 1);
  }
  lua_setmetatable(L, -2);
}

/* Makes a keeper, puts it in the registry and returns it. */
static lua_State* make_keeper(lua_State* L) {
  lua_State* keeper = lua_newthread(L);
  /* The room a new thread has, before its stack is asked for more. */
  lua_checkstack(keeper, LUA_MINSTACK);
  /* It dies calling a table, before any call of its own begins: dead without a call
     to show, it can be neither resumed nor looked into. */
  lua_newtable(L);
  lua_xmove(L, keeper, 1);
  if (lua_resume(keeper, 0) == 0 || lua_status(keeper) == 0)
    luaL_error(L, "cannot make the keeper");
  lua_settop(keeper, 0);
  lua_checkstack(keeper, LUA_MINSTACK);
  lua_pushlightuserdata(keeper, &keeper_mark);
  lua_pushnil(keeper); /* the guard, below */
  memset(lua_newuserdata(L, sizeof(KeeperState)), 0, sizeof(KeeperState));
  lua_createtable(L, 7 * RECORD_SLOTS, 0);
  lua_newtable(L);
  lua_newtable(L);
  lua_xmove(L, keeper, 4);
  lua_settop(keeper, KEEPER_TOP);
  push_guard(L, keeper);
  lua_xmove(L, keeper, 1);
  lua_replace(keeper, GUARD_SLOT);
  register_keeper(L, keeper);
  lua_pop(L, 1); /* the thread */
  return keeper;
}

/* Sets value `at` of the call's record to the value on top of L, and pops it. */
static void set_kept(Call* c, int at) { set_record_value(c->L, c->keeper, c->record, at); }

/* Pushes value `at` of the call's record onto L. */
static void push_kept(Call* c, int at) { push_record_value(c->L, c->keeper, c->record, at); }

/* Puts value `at` of the call's record in the keeper's slot. */
static void kept_to_slot(Call* c, int at, int slot) {
  push_kept(c, at);
  lua_xmove(c->L, c->keeper, 1);
  lua_replace(c->keeper, slot);
}

/* Pushes the value that the call's record starts with at `at`. */
static void push_record_start(Call* c, int at) {
  lua_State* L = c->L;
  switch (at) {
    case AT_THREAD:
      lua_pushthread(L);
      break;
    case AT_LEVEL:
      lua_pushinteger(L, c->level);
      break;
    case AT_SUBJECT:
      lua_pushvalue(L, 1);
      break;
    case AT_PATTERN:
      lua_pushvalue(L, 2);
      break;
    case AT_CODE:
      if (c->found_code) {
        lua_pushvalue(c->keeper, FOUND_CODE_SLOT);
        lua_xmove(c->keeper, L, 1);
      } else {
        lua_pushboolean(L, 0);
      }
      break;
    case AT_VALUE:
      lua_pushvalue(L, 3);
      break;
    default:
      lua_pushboolean(L, 0);
      break;
  }
}

/* Makes the call's record, once: from here on the call may run scripts and the
   collector. The subject, the pattern and the third argument are still those the call
   read, since nothing could have changed them before. */
static void keep(Call* c) {
  lua_State* L = c->L;
  lua_Debug ar;
  int first, at;
  if (c->record) return;
  lua_getstack(L, 0, &ar);
  c->level = ar.i_ci;
  drop_ended(L, c->level, c->keeper, c->state);
  first = c->state->records + 1;
  if (first == 1) {
    /* The first record's slots are the keeper's last: its values go there in one move. */
    lua_settop(c->keeper, FIRST_RECORD_SLOT - 1);
    for (at = 0; at < RECORD_SLOTS; at++) push_record_start(c, at);
    lua_xmove(L, c->keeper, RECORD_SLOTS);
  } else {
    /* The last first, so that the table grows, and may fail to, before the others are
       set; none is nil, so that setting them again later never makes the table grow. */
    for (at = RECORD_SLOTS - 1; at >= 0; at--) {
      push_record_start(c, at);
      set_record_value(L, c->keeper, first, at);
    }
  }
  c->record = first;
  c->state->records = first + RECORD_SLOTS - 1;
  c->value = lua_type(L, 3) == LUA_TSTRING ? lua_tostring(L, 3) : NULL;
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
    lua_xmove(keeper, L, 1);
    lua_pushnil(keeper);
    lua_replace(keeper, KEPT_BLOCK_SLOT);
  } else {
    /* The old block stays kept while the collector may run. */
    data = (char*)lua_newuserdata(L, room);
  }
  memcpy(data, c->data, c->length);
  set_kept(c, AT_BLOCK);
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
static void add_answer(Call* c, const char* s, const char* e) {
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
  answer = lua_tolstring(L, -1, &n);
  if (c->room - c->length < n) {
    /* Growing the result may run a script, which may clear the answer's stack slot. */
    keep(c);
    lua_pushvalue(L, -1);
    set_kept(c, AT_VALUE);
    c->value = answer;
  }
  result_add(c, answer, n);
  lua_pop(L, 1);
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
        set_kept(c, AT_VALUE);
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
      /* Called with every value of the match. */
      int count;
      lua_pushvalue(L, 3);
      count = lua_pattern_push_values(&c->pattern, s, e, LUA_PATTERN_MAX_CAPTURES);
      lua_call(L, count, 1);
    } else {
      /* Indexed by the first. */
      lua_pattern_push_values(&c->pattern, s, e, 1);
      lua_gettable(L, 3);
    }
  } else {
    /* Made something else since the call checked it: the value itself is the answer,
       as the library takes it at the first match after the change (at the later ones,
       the library takes what its own stack slots hold). */
    lua_pushvalue(L, 3);
  }
  add_answer(c, s, e);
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
    lua_xmove(keeper, c->L, 1);
    lua_pushnil(keeper);
    lua_replace(keeper, SPARE_CODE_SLOT);
  } else {
    /* The code's old block stays kept while the collector may run. */
    block = lua_newuserdata(c->L, *size);
  }
  set_kept(c, AT_CODE);
  return block;
}

/* Puts the code at AT_CODE into the cache, under the pattern. */
static void remember_code(Call* c) {
  lua_State* L = c->L;
  lua_State* keeper = c->keeper;
  int count = c->state->cached;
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
  lua_xmove(keeper, L, 1);
  push_kept(c, AT_PATTERN);
  push_kept(c, AT_CODE);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  c->state->cached = count + 1;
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
  KeeperState* state = c->state;
  PatternCode* code;
  void* block;
  if (length > CACHED_PATTERN) {
    c->lazy = 1;
    lua_pattern_start(&c->pattern, c->L, p, length, scratch, scratch_size, grow_code, c, 0);
    return;
  }
  if (state->last_pattern == p) {
    c->found_code = 1;
    lua_pattern_use(&c->pattern, c->L, state->last_code);
    return;
  }
  /* The last code may have no holder but FOUND_CODE_SLOT, which the look-up changes. */
  state->last_pattern = NULL;
  code = cached_code(c, CACHE_SLOT);
  if (code == NULL && (code = cached_code(c, OLD_CACHE_SLOT)) != NULL) remember_code(c);
  if (code == NULL) {
    keep(c);
    lua_pattern_start(&c->pattern, c->L, p, length, scratch, scratch_size, grow_code, c, 1);
    block = lua_newuserdata(c->L, lua_pattern_code_size(&c->pattern));
    lua_pattern_copy_code(&c->pattern, block);
    set_kept(c, AT_CODE);
    remember_code(c);
    code = (PatternCode*)block;
    kept_to_slot(c, AT_CODE, FOUND_CODE_SLOT);
  }
  lua_pattern_use(&c->pattern, c->L, code);
  lua_pushvalue(c->L, 2);
  lua_xmove(c->L, keeper, 1);
  lua_replace(keeper, LAST_PATTERN_SLOT);
  state->last_pattern = p;
  state->last_code = code;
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
  /* Taken after the conversions, whose finalizers may have taken it out of the
     registry; from here until the record holds the call's values, nothing can run. */
  c.keeper = registered_keeper(L);
  if (c.keeper == NULL) {
    c.keeper = make_keeper(L);
    converted = 1;
  }
  c.state = (KeeperState*)lua_touserdata(c.keeper, STATE_SLOT);
  if (converted) {
    /* Read again: making a number a string or the keeper above may have run a
       finalizer. */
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
    if (c.record)
      push_kept(&c, AT_SUBJECT);
    else
      lua_pushvalue(L, 1);
  } else {
    result_add(&c, copied, (size_t)(end - copied));
    lua_pushlstring(L, c.data, c.length);
    if (c.data != c.stack && c.room <= KEPT_BLOCK) kept_to_slot(&c, AT_BLOCK, KEPT_BLOCK_SLOT);
  }
  if (c.lazy && c.record) {
    push_kept(&c, AT_CODE);
    if (lua_type(L, -1) == LUA_TUSERDATA && lua_objlen(L, -1) <= KEPT_BLOCK) {
      lua_xmove(L, c.keeper, 1);
      lua_replace(c.keeper, SPARE_CODE_SLOT);
    } else {
      lua_pop(L, 1);
    }
  }
  /* With the records that calls inside this one left when they ended in an error. */
  if (c.record) drop_records(L, c.keeper, c.state, c.record);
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
