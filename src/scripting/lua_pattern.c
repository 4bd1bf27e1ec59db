/* The walk that matches a compiled Lua 5.1 pattern (lua_pattern_compile.c) over a
   subject, and the captures of its match.

   The walk keeps a stack of choice points, one per repetition on the path that has
   another way to go, instead of recursing, so neither a long subject nor a long pattern
   deepens the C stack. Backtracking needs no undo of captures: each capture's bounds
   are written only by its own items, and read only by items after them. When it
   comes near the items compiled so far, it has the compiler go on.

   Where the rest of the pattern must begin with a byte of a known set, positions
   outside the set are skipped: the walk would fail there on that first consuming
   item, after only items that can neither consume nor raise. */
#define _GNU_SOURCE
#include "scripting/lua_pattern.h"

#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "scripting/lua_pattern_code.h"

const char* const lua_pattern_error_texts[] = {
    "too many captures",
    "invalid pattern capture",
    "unbalanced pattern",
    "missing '[' after '%f' in pattern",
    "malformed pattern (missing ']')",
    "malformed pattern (ends with '%')",
    "invalid capture index",
};

void lua_pattern_use(LuaPattern* pattern, lua_State* L, PatternCode* code) {
  pattern->L = L;
  pattern->code = code;
  pattern->source = NULL;
  pattern->grow = NULL;
  pattern->grow_context = NULL;
}

int lua_pattern_anchored(const LuaPattern* pattern) { return pattern->code->anchored; }

const char* lua_pattern_literal(const LuaPattern* pattern, size_t* length) {
  PatternCode* code = pattern->code;
  const PatternItem* item = items_of(code);
  if (code->anchored || !code->done || code->count != 1 || item->kind != ITEM_BYTES) return NULL;
  *length = item->length;
  return (item->b & IN_SOURCE ? pattern->source : bytes_of(code)) + item->at;
}

const char* lua_pattern_next_start(const LuaPattern* pattern, const char* s) {
  PatternCode* code = pattern->code;
  const char* end = pattern->subject_end;
  const ByteSet* set;
  if (!code->start_known) return s;
  if (code->start_bytes != NO_ITEM) {
    const PatternItem* item = &items_of(code)[code->start_bytes];
    const char* bytes = (item->b & IN_SOURCE ? pattern->source : bytes_of(code)) + item->at;
    return (const char*)memmem(s, (size_t)(end - s), bytes, item->length);
  }
  if (code->start_single >= 0) return (const char*)memchr(s, code->start_single, (size_t)(end - s));
  set = set_at(sets_of(code), code->start_set);
  while (s < end && !has(set, *s)) s++;
  return s < end ? s : NULL;
}

/* Whether the rest after a repetition can start at s. */
static int may_follow(const PatternItem* item, const ByteSet* sets, const char* s,
                      const char* end) {
  return item->follow == NO_SET || (s < end && has(set_at(sets, item->follow), *s));
}

/* Moves a greedy repetition's choice to the most bytes, at most its `taken` and at
   least `least`, after which the rest can start; 0 when there is none. */
static int settle_greedy(const PatternItem* item, const ByteSet* sets, PatternChoice* choice,
                         size_t least, const char* end) {
  for (;;) {
    if (may_follow(item, sets, choice->from + choice->taken, end)) return 1;
    if (choice->taken == least) return 0;
    choice->taken--;
  }
}

/* Moves a lazy repetition's choice to the fewest bytes, past its `taken` when `past`,
   after which the rest can start; 0 when there is none. */
static int settle_lazy(const PatternItem* item, const ByteSet* sets, PatternChoice* choice,
                       int past, const char* end) {
  const char* s = choice->from + choice->taken;
  const ByteSet* set = set_at(sets, item->at);
  if ((item->b & (EVERY_BYTE | FOLLOW_SINGLE)) == (EVERY_BYTE | FOLLOW_SINGLE)) {
    /* Every byte can be taken: go straight to the next byte the rest starts with. */
    const char* next;
    if (past) {
      if (s >= end) return 0;
      s++;
    }
    next = (const char*)memchr(s, item->a, (size_t)(end - s));
    if (next == NULL) return 0;
    choice->taken = (size_t)(next - choice->from);
    return 1;
  }
  for (;;) {
    if (past) {
      if (s >= end || !has(set, *s)) return 0;
      s++;
    }
    past = 1;
    if (may_follow(item, sets, s, end)) {
      choice->taken = (size_t)(s - choice->from);
      return 1;
    }
  }
}

const char* lua_pattern_match(LuaPattern* pattern, const char* s) {
  PatternCode* code = pattern->code;
  const PatternItem* items = items_of(code);
  const ByteSet* sets = sets_of(code);
  const char* bytes = bytes_of(code);
  PatternChoice* choices = choices_of(code);
  const char* end = pattern->subject_end;
  uint32_t top = 0; /* choices on the path */
  uint32_t i = 0;
  for (;;) {
    const PatternItem* item;
    if (i >= code->followed) {
      if (!code->done) {
        lua_pattern_extend(pattern, i);
        code = pattern->code;
        items = items_of(code);
        sets = sets_of(code);
        bytes = bytes_of(code);
        choices = choices_of(code);
      }
      if (i == code->count) return s;
    }
    item = &items[i];
    switch (item->kind) {
      case ITEM_BYTES:
        if (item->length == 1) {
          if (s == end || byte_of(*s) != item->a) goto fail;
        } else if ((size_t)(end - s) < item->length ||
                   memcmp(s, (item->b & IN_SOURCE ? pattern->source : bytes) + item->at,
                          item->length) != 0) {
          goto fail;
        }
        s += item->length;
        i++;
        continue;
      case ITEM_CLASS: {
        const ByteSet* set = set_at(sets, item->at);
        size_t taken = 0, least = item->repetition == SOME;
        PatternChoice* choice;
        if (item->repetition == ONCE) {
          if (s == end || !has(set, *s)) goto fail;
          s++;
          i++;
          continue;
        }
        if (item->repetition != FEWEST) {
          /* The most bytes it takes after which the rest can start. */
          size_t limit = (size_t)(end - s);
          if (item->repetition == MAYBE && limit > 1) limit = 1;
          if (item->b & EVERY_BYTE)
            taken = limit;
          else
            while (taken < limit && has(set, s[taken])) taken++;
          if (taken < least) goto fail;
          while (!may_follow(item, sets, s + taken, end)) {
            if (taken == least) goto fail;
            taken--;
          }
          if (taken == least) {
            /* No other way to go: no choice point. */
            s += taken;
            i++;
            continue;
          }
        }
        if (top == code->choice_room) {
          /* Only code that compiles as it goes has fewer than one for each repetition. */
          lua_pattern_reserve_choices(pattern, top + 1);
          code = pattern->code;
          items = items_of(code);
          sets = sets_of(code);
          bytes = bytes_of(code);
          choices = choices_of(code);
          item = &items[i];
        }
        choice = &choices[top];
        choice->item = i;
        choice->from = s;
        choice->taken = taken;
        if (item->repetition == FEWEST && !settle_lazy(item, sets, choice, 0, end)) goto fail;
        top++;
        s = choice->from + choice->taken;
        i++;
        continue;
      }
      case ITEM_CLASSES: {
        const char* in = bytes + item->at;
        if ((size_t)(end - s) < item->length) goto fail;
        for (uint32_t k = 0; k < item->length; k++)
          if (!has(set_at(sets, set_in(in, k)), s[k])) goto fail;
        s += item->length;
        i++;
        continue;
      }
      case ITEM_OPEN:
      case ITEM_POSITION:
        pattern->capture_start[item->a] = s;
        i++;
        continue;
      case ITEM_CLOSE:
        pattern->capture_end[item->a] = s;
        i++;
        continue;
      case ITEM_BACKREF: {
        size_t length;
        const char* text = pattern->capture_start[item->a];
        if (code->positions & (1u << item->a)) goto fail; /* a position is no text */
        length = (size_t)(pattern->capture_end[item->a] - text);
        if ((size_t)(end - s) < length || memcmp(s, text, length) != 0) goto fail;
        s += length;
        i++;
        continue;
      }
      case ITEM_BALANCE: {
        int depth = 1;
        const char* c;
        if (s == end || byte_of(*s) != item->a) goto fail;
        for (c = s + 1; c < end; c++) {
          /* The closing byte is checked first, so "%bxx" ends at the next x. */
          if (byte_of(*c) == item->b) {
            if (--depth == 0) break;
          } else if (byte_of(*c) == item->a) {
            depth++;
          }
        }
        if (c == end) goto fail;
        s = c + 1;
        i++;
        continue;
      }
      case ITEM_FRONTIER: {
        const ByteSet* set = set_at(sets, item->at);
        int before = s == pattern->subject ? 0 : byte_of(s[-1]);
        int here = s == end ? 0 : byte_of(*s);
        if (has(set, before) || !has(set, here)) goto fail;
        i++;
        continue;
      }
      case ITEM_END:
        if (s != end) goto fail;
        i++;
        continue;
      default:
        luaL_error(pattern->L, "%s", lua_pattern_error_texts[item->a]);
        return NULL;
    }
  fail:
    /* Back to the latest repetition that has another way to go. */
    for (;;) {
      PatternChoice* choice;
      const PatternItem* repeated;
      if (top == 0) return NULL;
      choice = &choices[top - 1];
      repeated = &items[choice->item];
      if (repeated->repetition == FEWEST) {
        if (settle_lazy(repeated, sets, choice, 1, end)) break;
      } else {
        size_t least = repeated->repetition == SOME ? 1 : 0;
        if (choice->taken > least) {
          choice->taken--;
          if (settle_greedy(repeated, sets, choice, least, end)) break;
        }
      }
      top--;
    }
    s = choices[top - 1].from + choices[top - 1].taken;
    i = choices[top - 1].item + 1;
  }
}

const char* lua_pattern_capture_text(LuaPattern* pattern, int i, const char* s,
                                     const char* e, size_t* length) {
  const PatternCode* code = pattern->code;
  if (i >= code->level) {
    if (i != 0) luaL_error(pattern->L, "invalid capture index");
    *length = (size_t)(e - s);
    return s;
  }
  if (code->unfinished & (1u << i)) luaL_error(pattern->L, "unfinished capture");
  if (code->positions & (1u << i)) return NULL;
  *length = (size_t)(pattern->capture_end[i] - pattern->capture_start[i]);
  return pattern->capture_start[i];
}

ptrdiff_t lua_pattern_position(const LuaPattern* pattern, int i) {
  return pattern->capture_start[i] - pattern->subject + 1;
}

int lua_pattern_push_values(LuaPattern* pattern, const char* s, const char* e, int most) {
  int n = pattern->code->level == 0 ? 1 : pattern->code->level;
  if (n > most) n = most;
  luaL_checkstack(pattern->L, n, "too many captures");
  for (int i = 0; i < n; i++) {
    size_t length;
    const char* text = lua_pattern_capture_text(pattern, i, s, e, &length);
    if (text)
      lua_pushlstring(pattern->L, text, length);
    else
      lua_pushinteger(pattern->L, lua_pattern_position(pattern, i));
  }
  return n;
}
