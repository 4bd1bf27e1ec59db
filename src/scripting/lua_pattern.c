/* A Lua 5.1 pattern as a list of items, matched by a backtracking walk over it.

   Compiling reads the pattern once: a byte class becomes a 256-bit set with its
   repetition, runs of single literal bytes become one item, and captures, back
   references, "%b", "%f" and the end anchor get an item each. Which captures are
   open, closed or positions at each item does not depend on the subject (a pattern
   has no alternatives), so the capture errors are known here too. A malformed part
   becomes an error item that raises its text when the walk reaches it, which is
   where Lua raises it; nothing after it is compiled, since no walk gets past it.

   The walk keeps a stack of choice points, one per repetition on the path, instead
   of recursing, so neither a long subject nor a long pattern deepens the C stack.
   Backtracking needs no undo of captures: each capture's bounds are written only by
   its own items, and read only by items after them.

   Where the rest of the pattern must begin with a byte of a known set, positions
   outside the set are skipped: the walk would fail there on that first consuming
   item, after only items that can neither consume nor raise. */
#define _GNU_SOURCE
#include "scripting/lua_pattern.h"

#include <ctype.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

enum ItemKind {
  ITEM_BYTES,     /* literal bytes, once each */
  ITEM_CLASS,     /* one byte of a set, with a repetition */
  ITEM_OPEN,      /* a capture's start */
  ITEM_POSITION,  /* "()" */
  ITEM_CLOSE,     /* a capture's end */
  ITEM_BACKREF,   /* "%1" .. "%9" */
  ITEM_BALANCE,   /* "%bxy" */
  ITEM_FRONTIER,  /* "%f[set]" */
  ITEM_END,       /* "$" as the pattern's last byte */
  ITEM_ERROR      /* a malformed part */
};

enum Repetition { ONCE, ANY /* * */, SOME /* + */, FEWEST /* - */, MAYBE /* ? */ };

struct PatternItem {
  unsigned char kind;
  unsigned char repetition;
  unsigned char open, close; /* ITEM_BALANCE */
  int capture;               /* ITEM_OPEN, ITEM_POSITION, ITEM_CLOSE, ITEM_BACKREF */
  int every_byte;            /* ITEM_CLASS: the set holds all 256 bytes */
  const char* bytes;         /* ITEM_BYTES */
  size_t length;
  const char* error;         /* ITEM_ERROR */
  ByteSet set;               /* ITEM_CLASS, ITEM_FRONTIER */
  FirstBytes follow;         /* ITEM_CLASS with a repetition: where the rest starts */
};

/* A repetition on the walk's path: the rest is being tried at from + taken. */
struct PatternChoice {
  int item;
  const char* from;
  size_t taken;
};

/* A byte's value, 0 to 255, whether it comes as a char or an int. */
static int byte_of(int c) { return c & 0xff; }

static int has(const ByteSet* set, int c) {
  return (int)((set->bits[byte_of(c) >> 6] >> (byte_of(c) & 63)) & 1);
}

static void add(ByteSet* set, int c) {
  set->bits[byte_of(c) >> 6] |= (uint64_t)1 << (byte_of(c) & 63);
}

static void add_all(ByteSet* to, const ByteSet* from) {
  for (int i = 0; i < 4; i++) to->bits[i] |= from->bits[i];
}

static int size_of(const ByteSet* set) {
  int n = 0;
  for (int i = 0; i < 4; i++) n += __builtin_popcountll(set->bits[i]);
  return n;
}

static int lowest(const ByteSet* set) {
  for (int i = 0; i < 4; i++)
    if (set->bits[i]) return i * 64 + __builtin_ctzll(set->bits[i]);
  return -1;
}

static int is_zero(int c) { return c == 0; }

/* The byte classes by their lower-case letter; the upper-case letter is the
   complement. The ctype functions make the classes follow the locale, as Lua's do. */
static const struct {
  char letter;
  int (*holds)(int);
} kClasses[] = {
    {'a', isalpha}, {'c', iscntrl}, {'d', isdigit}, {'l', islower}, {'p', ispunct},
    {'s', isspace}, {'u', isupper}, {'w', isalnum}, {'x', isxdigit}, {'z', is_zero},
};

/* Whether byte c is in the class that letter names ("%a", "%S", ...); -1 when the
   letter names no class, so that "%" and it stand for the byte itself. */
static int in_class(int letter, int c) {
  int lower = tolower(letter);
  for (size_t i = 0; i < sizeof kClasses / sizeof kClasses[0]; i++)
    if (kClasses[i].letter == lower) return (kClasses[i].holds(c) != 0) != (lower != letter);
  return -1;
}

/* Adds what "%" and letter stand for. */
static void add_escape(ByteSet* set, int letter) {
  if (in_class(letter, 'a') < 0) {
    add(set, letter);
    return;
  }
  for (int c = 0; c < 256; c++)
    if (in_class(letter, c)) add(set, c);
}

/* Reads "[...]" at p into set; returns the byte after it, or NULL when it has no
   closing "]". The byte right after "[" or "[^" belongs to the set even if it is "]",
   and "%" takes the byte after it with it. */
static const char* read_set(const char* p, const char* end, ByteSet* set) {
  const char* first = p + 1;
  const char* close;
  int negated = 0;
  if (first < end && *first == '^') {
    negated = 1;
    first++;
  }
  close = first;
  for (;;) {
    if (close >= end) return NULL;
    close += (*close == '%') ? 2 : 1;
    if (close >= end) return NULL;
    if (*close == ']') break;
  }
  for (const char* c = first; c < close;) {
    if (*c == '%') {
      add_escape(set, byte_of(c[1]));
      c += 2;
    } else if (c + 2 < close && c[1] == '-') {
      for (int b = byte_of(c[0]); b <= byte_of(c[2]); b++) add(set, b);
      c += 3;
    } else {
      add(set, byte_of(*c));
      c++;
    }
  }
  if (negated)
    for (int i = 0; i < 4; i++) set->bits[i] = ~set->bits[i];
  return close + 1;
}

/* Where a walk from item k can start; see FirstBytes. */
static FirstBytes first_bytes(const LuaPattern* pattern, int k) {
  FirstBytes first;
  memset(&first, 0, sizeof first);
  first.single = -1;
  for (int i = k; i < pattern->count; i++) {
    const PatternItem* item = &pattern->items[i];
    switch (item->kind) {
      case ITEM_BYTES:
        add(&first.set, byte_of(item->bytes[0]));
        first.known = 1;
        break;
      case ITEM_BALANCE:
        add(&first.set, item->open);
        first.known = 1;
        break;
      case ITEM_CLASS:
        add_all(&first.set, &item->set);
        first.known = item->repetition == ONCE || item->repetition == SOME;
        if (!first.known) continue; /* it may take nothing: the next item counts too */
        break;
      case ITEM_OPEN:
      case ITEM_POSITION:
      case ITEM_CLOSE:
      case ITEM_FRONTIER:
        continue;
      default: /* may consume nothing, or raises */
        return first;
    }
    if (size_of(&first.set) == 1) first.single = lowest(&first.set);
    if (size_of(&first.set) == 256) first.known = 0;
    return first;
  }
  first.known = 0;
  return first;
}

/* Whether the pattern is its bytes alone, with none that is magic anywhere in it. */
static int is_plain(const char* p, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (strchr("^$*+?.([%-)", p[i]) != NULL) return 0; /* strchr also finds the zero */
  return 1;
}

size_t lua_pattern_storage(const char* p, size_t length) {
  size_t items;
  length = strnlen(p, length);
  if (is_plain(p, length)) return sizeof(PatternItem) + sizeof(PatternChoice);
  items = length + 1;
  return items * (sizeof(PatternItem) + sizeof(PatternChoice)) + length;
}

void lua_pattern_compile(LuaPattern* pattern, lua_State* L, const char* p, size_t length,
                         void* storage) {
  const char* end;
  char* literals;
  int level = 0;
  size_t items, stored = 0;
  int plain;
  length = strnlen(p, length);
  end = p + length;
  plain = is_plain(p, length); /* as lua_pattern_storage decides */
  items = plain ? 1 : length + 1;
  pattern->L = L;
  pattern->items = (PatternItem*)storage;
  pattern->choices = (PatternChoice*)(pattern->items + items);
  literals = (char*)(pattern->choices + items);
  pattern->count = 0;
  pattern->positions = 0;
  pattern->unfinished = 0;
  pattern->anchored = (p < end && *p == '^');
  if (pattern->anchored) p++;
  if (plain && length > 0) {
    /* Its storage has room for this one item only; its bytes stay where they are. */
    PatternItem* item = &pattern->items[pattern->count++];
    memset(item, 0, sizeof *item);
    item->kind = ITEM_BYTES;
    item->bytes = p;
    item->length = length;
    p = end;
  }
  while (p < end) {
    PatternItem* item = &pattern->items[pattern->count++];
    memset(item, 0, sizeof *item);
    item->kind = ITEM_CLASS;
    if (*p == '(') {
      if (level >= LUA_PATTERN_MAX_CAPTURES) {
        item->kind = ITEM_ERROR;
        item->error = "too many captures";
        break;
      }
      item->capture = level++;
      if (p + 1 < end && p[1] == ')') {
        item->kind = ITEM_POSITION;
        pattern->positions |= 1u << item->capture;
        p += 2;
      } else {
        item->kind = ITEM_OPEN;
        pattern->unfinished |= 1u << item->capture;
        p++;
      }
      continue;
    }
    if (*p == ')') {
      int open = level - 1;
      while (open >= 0 && !(pattern->unfinished & (1u << open))) open--;
      if (open < 0) {
        item->kind = ITEM_ERROR;
        item->error = "invalid pattern capture";
        break;
      }
      item->kind = ITEM_CLOSE;
      item->capture = open;
      pattern->unfinished &= ~(1u << open);
      p++;
      continue;
    }
    if (*p == '$' && p + 1 == end) {
      item->kind = ITEM_END;
      p++;
      continue;
    }
    if (*p == '%' && p + 1 < end) {
      if (p[1] == 'b') {
        if (p + 3 >= end) {
          item->kind = ITEM_ERROR;
          item->error = "unbalanced pattern";
          break;
        }
        item->kind = ITEM_BALANCE;
        item->open = byte_of(p[2]);
        item->close = byte_of(p[3]);
        p += 4;
        continue;
      }
      if (p[1] == 'f') {
        p += 2;
        item->kind = ITEM_ERROR;
        if (p >= end || *p != '[') {
          item->error = "missing '[' after '%f' in pattern";
          break;
        }
        p = read_set(p, end, &item->set);
        if (p == NULL) {
          item->error = "malformed pattern (missing ']')";
          break;
        }
        item->kind = ITEM_FRONTIER;
        continue;
      }
      if (isdigit(byte_of(p[1]))) {
        int capture = p[1] - '1';
        if (capture < 0 || capture >= level || (pattern->unfinished & (1u << capture))) {
          item->kind = ITEM_ERROR;
          item->error = "invalid capture index";
          break;
        }
        item->kind = ITEM_BACKREF;
        item->capture = capture;
        p += 2;
        continue;
      }
    }
    /* One byte of a class, and its repetition. */
    if (*p == '.') {
      memset(&item->set, 0xff, sizeof item->set);
      p++;
    } else if (*p == '%') {
      if (p + 1 >= end) {
        item->kind = ITEM_ERROR;
        item->error = "malformed pattern (ends with '%')";
        break;
      }
      add_escape(&item->set, byte_of(p[1]));
      p += 2;
    } else if (*p == '[') {
      p = read_set(p, end, &item->set);
      if (p == NULL) {
        item->kind = ITEM_ERROR;
        item->error = "malformed pattern (missing ']')";
        break;
      }
    } else {
      add(&item->set, byte_of(*p));
      p++;
    }
    item->repetition = ONCE;
    if (p < end) {
      switch (*p) {
        case '*': item->repetition = ANY; p++; break;
        case '+': item->repetition = SOME; p++; break;
        case '-': item->repetition = FEWEST; p++; break;
        case '?': item->repetition = MAYBE; p++; break;
        default: break;
      }
    }
    item->every_byte = size_of(&item->set) == 256;
    if (item->repetition == ONCE && size_of(&item->set) == 1) {
      /* A literal byte: joins the literal run before it, if any. */
      char c = (char)lowest(&item->set);
      PatternItem* before = pattern->count >= 2 ? item - 1 : NULL;
      literals[stored++] = c; /* a run's bytes are the last ones stored */
      if (before && before->kind == ITEM_BYTES) {
        before->length++;
        pattern->count--;
      } else {
        item->kind = ITEM_BYTES;
        item->bytes = literals + stored - 1;
        item->length = 1;
      }
    }
  }
  pattern->captures = level;
  for (int i = 0; i < pattern->count; i++) {
    PatternItem* item = &pattern->items[i];
    if (item->kind == ITEM_CLASS && item->repetition != ONCE)
      item->follow = first_bytes(pattern, i + 1);
  }
  if (pattern->anchored)
    memset(&pattern->start, 0, sizeof pattern->start);
  else
    pattern->start = first_bytes(pattern, 0);
}

const char* lua_pattern_literal(const LuaPattern* pattern, size_t* length) {
  if (pattern->anchored || pattern->count != 1 || pattern->items[0].kind != ITEM_BYTES)
    return NULL;
  *length = pattern->items[0].length;
  return pattern->items[0].bytes;
}

const char* lua_pattern_next_start(const LuaPattern* pattern, const char* s) {
  const FirstBytes* start = &pattern->start;
  const char* end = pattern->subject_end;
  if (!start->known) return s;
  if (start->single >= 0) return (const char*)memchr(s, start->single, (size_t)(end - s));
  while (s < end && !has(&start->set, *s)) s++;
  return s < end ? s : NULL;
}

/* Whether the rest after a repetition can start at s. */
static int may_follow(const PatternItem* item, const char* s, const char* end) {
  return !item->follow.known || (s < end && has(&item->follow.set, *s));
}

/* Moves a greedy repetition's choice to the most bytes, at most its `taken` and at
   least `least`, after which the rest can start; 0 when there is none. */
static int settle_greedy(const PatternItem* item, PatternChoice* choice, size_t least,
                         const char* end) {
  for (;;) {
    if (may_follow(item, choice->from + choice->taken, end)) return 1;
    if (choice->taken == least) return 0;
    choice->taken--;
  }
}

/* Moves a lazy repetition's choice to the fewest bytes, past its `taken` when `past`,
   after which the rest can start; 0 when there is none. */
static int settle_lazy(const PatternItem* item, PatternChoice* choice, int past,
                       const char* end) {
  const char* s = choice->from + choice->taken;
  if (item->every_byte && item->follow.single >= 0) {
    /* Every byte can be taken: go straight to the next byte the rest starts with. */
    const char* next;
    if (past) {
      if (s >= end) return 0;
      s++;
    }
    next = (const char*)memchr(s, item->follow.single, (size_t)(end - s));
    if (next == NULL) return 0;
    choice->taken = (size_t)(next - choice->from);
    return 1;
  }
  for (;;) {
    if (past) {
      if (s >= end || !has(&item->set, *s)) return 0;
      s++;
    }
    past = 1;
    if (may_follow(item, s, end)) {
      choice->taken = (size_t)(s - choice->from);
      return 1;
    }
  }
}

const char* lua_pattern_match(LuaPattern* pattern, const char* s) {
  const PatternItem* items = pattern->items;
  const char* end = pattern->subject_end;
  PatternChoice* choices = pattern->choices;
  int top = 0; /* choices on the path */
  int i = 0;
  for (;;) {
    const PatternItem* item;
    if (i == pattern->count) return s;
    item = &items[i];
    switch (item->kind) {
      case ITEM_BYTES:
        if ((size_t)(end - s) < item->length || memcmp(s, item->bytes, item->length) != 0)
          goto fail;
        s += item->length;
        i++;
        continue;
      case ITEM_CLASS: {
        size_t most = 0, limit = (size_t)(end - s);
        PatternChoice* choice;
        if (item->repetition == ONCE) {
          if (s == end || !has(&item->set, *s)) goto fail;
          s++;
          i++;
          continue;
        }
        choice = &choices[top];
        choice->item = i;
        choice->from = s;
        if (item->repetition == FEWEST) {
          choice->taken = 0;
          if (!settle_lazy(item, choice, 0, end)) goto fail;
        } else {
          size_t least = item->repetition == SOME ? 1 : 0;
          if (item->repetition == MAYBE && limit > 1) limit = 1;
          if (item->every_byte)
            most = limit;
          else
            while (most < limit && has(&item->set, s[most])) most++;
          if (most < least) goto fail;
          choice->taken = most;
          if (!settle_greedy(item, choice, least, end)) goto fail;
        }
        top++;
        s = choice->from + choice->taken;
        i++;
        continue;
      }
      case ITEM_OPEN:
      case ITEM_POSITION:
        pattern->capture_start[item->capture] = s;
        i++;
        continue;
      case ITEM_CLOSE:
        pattern->capture_end[item->capture] = s;
        i++;
        continue;
      case ITEM_BACKREF: {
        size_t length;
        const char* text = pattern->capture_start[item->capture];
        if (pattern->positions & (1u << item->capture)) goto fail; /* a position is no text */
        length = (size_t)(pattern->capture_end[item->capture] - text);
        if ((size_t)(end - s) < length || memcmp(s, text, length) != 0) goto fail;
        s += length;
        i++;
        continue;
      }
      case ITEM_BALANCE: {
        int depth = 1;
        const char* c;
        if (s == end || byte_of(*s) != item->open) goto fail;
        for (c = s + 1; c < end; c++) {
          /* The closing byte is checked first, so "%bxx" ends at the next x. */
          if (byte_of(*c) == item->close) {
            if (--depth == 0) break;
          } else if (byte_of(*c) == item->open) {
            depth++;
          }
        }
        if (c == end) goto fail;
        s = c + 1;
        i++;
        continue;
      }
      case ITEM_FRONTIER: {
        int before = s == pattern->subject ? 0 : byte_of(s[-1]);
        int here = s == end ? 0 : byte_of(*s);
        if (has(&item->set, before) || !has(&item->set, here)) goto fail;
        i++;
        continue;
      }
      case ITEM_END:
        if (s != end) goto fail;
        i++;
        continue;
      default:
        luaL_error(pattern->L, "%s", item->error);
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
        if (settle_lazy(repeated, choice, 1, end)) break;
      } else {
        size_t least = repeated->repetition == SOME ? 1 : 0;
        if (choice->taken > least) {
          choice->taken--;
          if (settle_greedy(repeated, choice, least, end)) break;
        }
      }
      top--;
    }
    s = choices[top - 1].from + choices[top - 1].taken;
    i = choices[top - 1].item + 1;
  }
}

static void check_capture(LuaPattern* pattern, int i) {
  if (pattern->unfinished & (1u << i)) luaL_error(pattern->L, "unfinished capture");
}

const char* lua_pattern_capture_text(LuaPattern* pattern, int i, const char* s,
                                     const char* e, size_t* length) {
  if (i >= pattern->captures) {
    if (i != 0) luaL_error(pattern->L, "invalid capture index");
    *length = (size_t)(e - s);
    return s;
  }
  check_capture(pattern, i);
  if (pattern->positions & (1u << i)) return NULL;
  *length = (size_t)(pattern->capture_end[i] - pattern->capture_start[i]);
  return pattern->capture_start[i];
}

void lua_pattern_push_capture(LuaPattern* pattern, int i, const char* s, const char* e) {
  size_t length;
  const char* text = lua_pattern_capture_text(pattern, i, s, e, &length);
  if (text)
    lua_pushlstring(pattern->L, text, length);
  else
    lua_pushinteger(pattern->L, pattern->capture_start[i] - pattern->subject + 1);
}

int lua_pattern_push_captures(LuaPattern* pattern, const char* s, const char* e) {
  int n = pattern->captures == 0 ? 1 : pattern->captures;
  luaL_checkstack(pattern->L, n, "too many captures");
  for (int i = 0; i < n; i++) lua_pattern_push_capture(pattern, i, s, e);
  return n;
}
