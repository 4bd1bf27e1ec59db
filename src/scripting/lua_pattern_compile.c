/* Compiling a Lua 5.1 pattern (lua_pattern.h) into the items that its walk
   (lua_pattern.c) matches.

   Items are made one at a time: a byte class becomes a set with its repetition, a run
   of single literal bytes one item, a run of classes taken once another, and captures,
   back references, "%b", "%f" and the end anchor an item each. The sets of ".", of
   each "%" class and of each single byte are built once for the process; only a
   "[...]" set is built for its pattern. Which captures are open, closed or positions
   at each item does not depend on the subject (a pattern has no alternatives), so the
   capture errors are known here too. A malformed part becomes an error item that
   raises its text when the walk reaches it, which is where Lua raises it; nothing
   after it is compiled, since no walk gets past it.

   Unless the whole pattern is asked for, items are compiled only as the walk comes
   near them, and a run is cut into items of a few dozen bytes: a long pattern costs
   what matching reads of it, and a few bytes of memory per pattern byte read. The code
   refers to its sets, bytes and items by index, so that it moves whole into a larger
   block when it outgrows its room.

   For each repetition, and for the pattern's start, compiling works out where the
   rest must begin: the union of the sets of the optional items up to the first item
   that must consume a byte, and of that item's. It looks LOOKAHEAD items ahead at
   most, so that a long run of optional items costs linear time; beyond them the rest
   may start anywhere. */
#define _GNU_SOURCE
#include <ctype.h>
#include <pthread.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "scripting/lua_pattern.h"
#include "scripting/lua_pattern_code.h"

/* How many items after a repetition are looked at for where the rest starts. */
#define LOOKAHEAD 8

/* How many items a walk that needs more compiles ahead of itself. */
#define COMPILED_AHEAD 64

/* The longest run of literal bytes in one item, unless the whole pattern is compiled. */
#define LAZY_RUN 32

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
   complement. The ctype functions give the classes of the program's locale, which
   never changes from "C", as Lua's own do. */
static const struct {
  char letter;
  int (*holds)(int);
} kClasses[] = {
    {'a', isalpha}, {'c', iscntrl}, {'d', isdigit}, {'l', islower}, {'p', ispunct},
    {'s', isspace}, {'u', isupper}, {'w', isalnum}, {'x', isxdigit}, {'z', is_zero},
};

ByteSet lua_pattern_static_sets[STATIC_SETS];
/* The bytes that are no magic byte anywhere in a pattern, and the repetition bytes. */
static uint8_t plain_byte[256], repetition_byte[256];
static SetRef class_set[256]; /* by letter: its class's set, or NO_SET */
static pthread_once_t static_sets_once = PTHREAD_ONCE_INIT;

static void build_static_sets(void) {
  for (int c = 0; c < 256; c++) {
    add(&lua_pattern_static_sets[c], c);
    class_set[c] = NO_SET;
  }
  memset(&lua_pattern_static_sets[SET_ANY], 0xff, sizeof(ByteSet));
  for (int c = 1; c < 256; c++) plain_byte[c] = strchr("^$*+?.([%-)", c) == NULL;
  for (const char* r = "*+-?"; *r; r++) repetition_byte[byte_of(*r)] = 1;
  for (unsigned i = 0; i < sizeof kClasses / sizeof kClasses[0]; i++) {
    SetRef lower = SET_CLASSES + 2 * i, upper = lower + 1;
    for (int c = 0; c < 256; c++)
      add(&lua_pattern_static_sets[kClasses[i].holds(c) ? lower : upper], c);
    class_set[byte_of(kClasses[i].letter)] = lower;
    class_set[byte_of(toupper(kClasses[i].letter))] = upper;
  }
}

/* What "%" and letter stand for: its class, or else the letter itself. */
static SetRef escape_set(int letter) {
  SetRef set = class_set[byte_of(letter)];
  return set != NO_SET ? set : (SetRef)byte_of(letter);
}

static size_t aligned(size_t n) { return (n + 7) & ~(size_t)7; }

/* Places the parts of a block with the header's rooms. */
static void lay_out(PatternCode* code) {
  code->sets_at = aligned(sizeof *code);
  code->choices_at = code->sets_at + (size_t)code->set_room * sizeof(ByteSet);
  code->items_at = code->choices_at + (size_t)code->choice_room * sizeof(PatternChoice);
  code->bytes_at = code->items_at + (size_t)code->item_room * sizeof(PatternItem);
  code->size = code->bytes_at + code->byte_room;
}

/* Copies the code into `to`, whose header `room` gives the rooms and offsets. The
   choices go too: the code may grow in the middle of a walk. */
static PatternCode* move_code(PatternCode* from, void* to, const PatternCode* room) {
  PatternCode* code = (PatternCode*)to;
  uint32_t choices = from->choice_room < room->choice_room ? from->choice_room : room->choice_room;
  *code = *room;
  memcpy(sets_of(code), sets_of(from), (size_t)from->set_count * sizeof(ByteSet));
  memcpy(choices_of(code), choices_of(from), (size_t)choices * sizeof(PatternChoice));
  memcpy(items_of(code), items_of(from), (size_t)from->count * sizeof(PatternItem));
  memcpy(bytes_of(code), bytes_of(from), from->byte_count);
  return code;
}

/* A room for `more` after `used`; doubled, with the others at least half used, so
   that the whole block doubles and the blocks it leaves behind add up to no more. */
static uint32_t room_for(lua_State* L, uint32_t room, uint32_t used, uint32_t more) {
  if (used > UINT32_MAX / 4 || more > UINT32_MAX / 4 - used) luaL_error(L, "not enough memory");
  if (used + more > room || used >= room / 2) {
    do room = room * 2 + 8;
    while (room < used + more);
  }
  return room;
}

/* A block for the rooms in `room`, which grow to fill it when it is larger. */
static void* grow_into(LuaPattern* pattern, PatternCode* room) {
  size_t size = room->size;
  void* block = pattern->grow(pattern->grow_context, &size);
  size_t times = size / room->size;
  if (times > 1 && room->item_room <= UINT32_MAX / 4 / times &&
      room->set_room <= UINT32_MAX / 4 / times && room->byte_room <= UINT32_MAX / 4 / times &&
      room->choice_room <= UINT32_MAX / 4 / times) {
    room->item_room *= (uint32_t)times;
    room->set_room *= (uint32_t)times;
    room->byte_room *= (uint32_t)times;
    room->choice_room *= (uint32_t)times;
    lay_out(room);
  }
  return block;
}

/* Makes room for this many more items, sets and bytes, and for `choices` in all. */
static void reserve(LuaPattern* pattern, uint32_t items, uint32_t sets, uint32_t bytes,
                    uint32_t choices) {
  PatternCode* code = pattern->code;
  PatternCode room;
  if (code->item_room - code->count >= items && code->set_room - code->set_count >= sets &&
      code->byte_room - code->byte_count >= bytes && code->choice_room >= choices)
    return;
  room = *code;
  room.item_room = room_for(pattern->L, code->item_room, code->count, items);
  room.set_room = room_for(pattern->L, code->set_room, code->set_count, sets);
  room.byte_room = room_for(pattern->L, code->byte_room, code->byte_count, bytes);
  room.choice_room = room_for(pattern->L, code->choice_room, 0, choices);
  lay_out(&room);
  pattern->code = move_code(code, grow_into(pattern, &room), &room);
}

void lua_pattern_reserve_choices(LuaPattern* pattern, uint32_t choices) {
  reserve(pattern, 0, 0, 0, choices);
}

/* Reads "[...]" at p into set; returns the byte after it, or NULL when it has no
   closing "]" before the pattern's end. The byte right after "[" or "[^" belongs to
   the set even if it is "]", and "%" takes the byte after it with it. */
static const char* read_set(const char* p, ByteSet* set) {
  const char* first = p + 1;
  const char* close;
  int negated = 0;
  if (*first == '^') {
    negated = 1;
    first++;
  }
  close = first;
  for (;;) {
    if (*close == 0) return NULL;
    if (*close == '%') {
      if (close[1] == 0) return NULL;
      close += 2;
    } else {
      close++;
    }
    if (*close == 0) return NULL;
    if (*close == ']') break;
  }
  for (const char* c = first; c < close;) {
    if (*c == '%') {
      add_all(set, &lua_pattern_static_sets[escape_set(c[1])]);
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

static int is_repetition(int c) { return c == '*' || c == '+' || c == '-' || c == '?'; }

/* When the part at p is "." or a "%" class taken once, its set, and how many pattern
   bytes it takes. */
static SetRef class_at(const char* p, size_t* length) {
  SetRef set;
  if (*p == '.') {
    *length = 1;
    set = SET_ANY;
  } else if (*p == '%' && (set = class_set[byte_of(p[1])]) != NO_SET) {
    *length = 2;
  } else {
    return NO_SET;
  }
  return repetition_byte[byte_of(p[*length])] ? NO_SET : set;
}

/* Whether the part at p is one literal byte taken once: gives the byte and how many
   pattern bytes it takes. */
static int literal_at(const char* p, char* byte, size_t* length) {
  int c = byte_of(*p);
  size_t n = 1;
  switch (c) {
    case 0:
    case '(':
    case ')':
    case '.':
    case '[':
      return 0;
    case '$':
      if (p[1] == 0) return 0;
      break;
    case '%':
      c = byte_of(p[1]);
      if (c == 0 || c == 'b' || c == 'f' || isdigit(c) || class_set[c] != NO_SET) return 0;
      n = 2;
      break;
    default:
      break;
  }
  if (is_repetition(p[n])) return 0;
  *byte = (char)c;
  *length = n;
  return 1;
}

enum FirstBytes { ANYWHERE, KNOWN, PENDING };

/* The set an item's match starts with, when it must consume a byte. */
static int consumes(const PatternCode* code, const PatternItem* item, SetRef* set) {
  switch (item->kind) {
    case ITEM_BYTES:
      *set = item->a;
      return 1;
    case ITEM_BALANCE:
      *set = item->a;
      return 1;
    case ITEM_CLASSES:
      *set = set_in((const char*)code + code->bytes_at + item->at, 0);
      return 1;
    case ITEM_CLASS:
      *set = item->at;
      return item->repetition == ONCE || item->repetition == SOME;
    default:
      return 0;
  }
}

/* Whether the search for where a walk can start ends at the item: it consumes, or it
   may consume nothing or raise. Optional classes, captures and frontiers let it on. */
static int stops_search(const PatternItem* item) {
  switch (item->kind) {
    case ITEM_CLASS:
      return item->repetition == ONCE || item->repetition == SOME;
    case ITEM_OPEN:
    case ITEM_POSITION:
    case ITEM_CLOSE:
    case ITEM_FRONTIER:
      return 0;
    default:
      return 1;
  }
}

/* Gives a union of sets a SetRef: one of those it was made of, a single byte's, or a
   new one of the code's. */
static SetRef set_for(PatternCode* code, const ByteSet* set, SetRef only, int n) {
  if (n == 1) return (SetRef)lowest(set);
  if (only != NO_SET) return only;
  sets_of(code)[code->set_count] = *set;
  return STATIC_SETS + code->set_count++;
}

/* Where a walk from item k can start: KNOWN with the set (and its one byte, else -1)
   when every match of the rest begins with a byte that the next LOOKAHEAD items
   give; PENDING when that depends on items not compiled yet. */
static int first_bytes(PatternCode* code, uint32_t k, SetRef* found, int* single) {
  const PatternItem* items = items_of(code);
  ByteSet set;
  SetRef only = NO_SET;
  int contributions = 0, n;
  uint32_t i, last = code->count - k > LOOKAHEAD ? k + LOOKAHEAD : code->count;
  memset(&set, 0, sizeof set);
  for (i = k; i < last; i++) {
    const PatternItem* item = &items[i];
    SetRef part;
    if (consumes(code, item, &part) || item->kind == ITEM_CLASS) {
      add_all(&set, set_at(sets_of(code), part));
      only = contributions++ == 0 ? part : NO_SET;
    }
    if (!stops_search(item)) continue;
    if (item->kind != ITEM_BYTES && item->kind != ITEM_BALANCE && item->kind != ITEM_CLASS &&
        item->kind != ITEM_CLASSES)
      return ANYWHERE; /* may consume nothing, or raises */
    n = size_of(&set);
    if (n == 256) return ANYWHERE;
    *single = n == 1 ? lowest(&set) : -1;
    *found = set_for(code, &set, only, n);
    return KNOWN;
  }
  return (code->done || i - k == LOOKAHEAD) ? ANYWHERE : PENDING;
}

/* Works out where the rest starts for the repetitions in [from, stop), where `stop`
   is the first item after `from` that ends the search, or the pattern's end. Going
   back from it, each item's rest is the union of the optional classes between them
   and what the stop starts with; beyond LOOKAHEAD items, it may start anywhere. */
static void settle_run(PatternCode* code, uint32_t from, uint32_t stop) {
  PatternItem* items = items_of(code);
  ByteSet set;
  SetRef only = NO_SET;
  int known = 0;
  uint32_t j, first = stop - from > LOOKAHEAD + 1 ? stop - LOOKAHEAD - 1 : from;
  for (j = first; j < stop && (items[j].kind != ITEM_CLASS || items[j].repetition == ONCE); j++) {
  }
  if (j == stop) return; /* no repetition to settle */
  memset(&set, 0, sizeof set);
  if (stop < code->count && consumes(code, &items[stop], &only)) {
    set = *set_at(sets_of(code), only);
    known = 1;
  }
  for (j = stop; known && j-- > first;) {
    PatternItem* item = &items[j];
    if (item->kind != ITEM_CLASS) continue;
    if (item->repetition != ONCE && stop - j <= LOOKAHEAD) {
      int n = size_of(&set);
      if (n == 256) break;
      item->follow = set_for(code, &set, only, n);
      if (n == 1) {
        item->b |= FOLLOW_SINGLE;
        item->a = (uint8_t)lowest(&set);
      }
    }
    /* An optional class before it: the rest may start with its bytes too. */
    add_all(&set, set_at(sets_of(code), item->at));
    only = NO_SET;
  }
}

/* Works out where the rest starts for the items whose next items are compiled, and
   where a match starts. Needs room for LOOKAHEAD + 2 sets. */
static void settle(PatternCode* code) {
  PatternItem* items = items_of(code);
  while (code->followed < code->count) {
    if (code->scan <= code->followed) code->scan = code->followed + 1;
    while (code->scan < code->count && !stops_search(&items[code->scan])) code->scan++;
    if (code->scan == code->count && !code->done) {
      /* No item ends the search yet: those with LOOKAHEAD items after them have a rest
         that may start anywhere. */
      if (code->count - code->followed > LOOKAHEAD) code->followed = code->count - LOOKAHEAD;
      break;
    }
    settle_run(code, code->followed, code->scan);
    code->followed = code->scan;
  }
  if (!code->start_ready) {
    SetRef set = NO_SET;
    int single = -1;
    int found = code->anchored ? ANYWHERE : first_bytes(code, 0, &set, &single);
    if (found != PENDING) {
      uint32_t i = 0;
      code->start_ready = 1;
      code->start_known = found == KNOWN;
      code->start_set = set;
      code->start_single = single;
      /* Literal bytes before which only items that consume nothing: a match starts
         where they occur. */
      while (i < code->count && (items[i].kind == ITEM_OPEN || items[i].kind == ITEM_POSITION ||
                                 items[i].kind == ITEM_CLOSE || items[i].kind == ITEM_FRONTIER))
        i++;
      code->start_bytes = found == KNOWN && i < code->count && items[i].kind == ITEM_BYTES &&
                                  items[i].length > 1
                              ? i
                              : NO_ITEM;
    }
  }
}

/* Compiles the next item, or a literal run that joins the last one. */
static void compile_one(LuaPattern* pattern) {
  PatternCode* code;
  PatternItem* item;
  const char* p;
  int error = -1;
  reserve(pattern, 1, LOOKAHEAD + 3, 2 * pattern->code->run_limit, 0);
  code = pattern->code;
  p = pattern->source + code->next;
  item = &items_of(code)[code->count];
  memset(item, 0, sizeof *item);
  if (*p == 0) {
    code->done = 1;
  } else if (*p == '(') {
    if (code->level >= LUA_PATTERN_MAX_CAPTURES) {
      error = TOO_MANY_CAPTURES;
    } else {
      item->a = (uint8_t)code->level++;
      if (p[1] == ')') {
        item->kind = ITEM_POSITION;
        code->positions |= 1u << item->a;
        p += 2;
      } else {
        item->kind = ITEM_OPEN;
        code->unfinished |= 1u << item->a;
        p++;
      }
      code->count++;
    }
  } else if (*p == ')') {
    int open = code->level - 1;
    while (open >= 0 && !(code->unfinished & (1u << open))) open--;
    if (open < 0) {
      error = INVALID_PATTERN_CAPTURE;
    } else {
      item->kind = ITEM_CLOSE;
      item->a = (uint8_t)open;
      code->unfinished &= ~(1u << open);
      p++;
      code->count++;
    }
  } else if (*p == '$' && p[1] == 0) {
    item->kind = ITEM_END;
    p++;
    code->count++;
  } else if (*p == '%' && p[1] == 'b') {
    if (p[2] == 0 || p[3] == 0) {
      error = UNBALANCED;
    } else {
      item->kind = ITEM_BALANCE;
      item->a = (uint8_t)byte_of(p[2]);
      item->b = (uint8_t)byte_of(p[3]);
      p += 4;
      code->count++;
    }
  } else if (*p == '%' && p[1] == 'f') {
    ByteSet* set = &sets_of(code)[code->set_count];
    memset(set, 0, sizeof *set);
    p += 2;
    if (*p != '[') {
      error = MISSING_BRACKET_AFTER_F;
    } else if ((p = read_set(p, set)) == NULL) {
      error = MISSING_CLOSE;
    } else {
      item->kind = ITEM_FRONTIER;
      item->at = STATIC_SETS + code->set_count++;
      code->count++;
    }
  } else if (*p == '%' && isdigit(byte_of(p[1]))) {
    int capture = p[1] - '1';
    if (capture < 0 || capture >= code->level || (code->unfinished & (1u << capture))) {
      error = INVALID_CAPTURE_INDEX;
    } else {
      item->kind = ITEM_BACKREF;
      item->a = (uint8_t)capture;
      p += 2;
      code->count++;
    }
  } else {
    /* One byte of a class, and its repetition. */
    const char* part = p;
    SetRef set;
    if (*p == '.') {
      set = SET_ANY;
      p++;
    } else if (*p == '%') {
      if (p[1] == 0) {
        error = ENDS_WITH_PERCENT;
        goto ended;
      }
      set = escape_set(p[1]);
      p += 2;
    } else if (*p == '[') {
      ByteSet* bracket = &sets_of(code)[code->set_count];
      int n;
      memset(bracket, 0, sizeof *bracket);
      p = read_set(p, bracket);
      if (p == NULL) {
        error = MISSING_CLOSE;
        goto ended;
      }
      n = size_of(bracket);
      if (n == 1)
        set = (SetRef)lowest(bracket);
      else if (n == 256)
        set = SET_ANY;
      else
        set = STATIC_SETS + code->set_count++;
    } else {
      set = (SetRef)byte_of(*p);
      p++;
    }
    item->repetition = ONCE;
    if (is_repetition(*p)) {
      item->repetition = *p == '*' ? ANY : *p == '+' ? SOME : *p == '-' ? FEWEST : MAYBE;
      p++;
    }
    if (item->repetition == ONCE && set < SET_ANY && code->lazy && p == part + 1 &&
        (size_t)(part - pattern->source) < UINT32_MAX) {
      /* A plain byte of a pattern that is read as matching goes: it and the plain
         bytes right after it are matched where they are in the pattern, which the
         call keeps; they join the run before them, which the walk has not reached. */
      PatternItem* before = code->count > 0 ? item - 1 : NULL;
      uint32_t at = (uint32_t)(part - pattern->source);
      if (before && before->kind == ITEM_BYTES && (before->b & IN_SOURCE) &&
          before->at + before->length == at && before->length < code->run_limit) {
        item = before;
      } else {
        item->kind = ITEM_BYTES;
        item->b = IN_SOURCE;
        item->a = (uint8_t)set;
        item->at = at;
        code->count++;
      }
      item->length++;
      while (item->length < code->run_limit && plain_byte[byte_of(p[0])] &&
             !repetition_byte[byte_of(p[1])] && at + item->length < UINT32_MAX) {
        p++;
        item->length++;
      }
    } else if (item->repetition == ONCE && set < SET_ANY) {
      /* A literal byte, and the literal bytes right after it: they join the run
         before them, which the walk has not reached yet. */
      char* bytes = bytes_of(code);
      PatternItem* before = code->count > 0 ? item - 1 : NULL;
      char c;
      size_t n;
      if (before && before->kind == ITEM_BYTES && !(before->b & IN_SOURCE) &&
          before->length < code->run_limit) {
        item = before;
      } else {
        item->kind = ITEM_BYTES;
        item->a = (uint8_t)set;
        item->at = code->byte_count;
        code->count++;
      }
      bytes[code->byte_count++] = (char)set;
      item->length++;
      while (item->length < code->run_limit) {
        if (plain_byte[byte_of(p[0])] && !repetition_byte[byte_of(p[1])]) {
          bytes[code->byte_count++] = *p++;
        } else if (literal_at(p, &c, &n)) {
          bytes[code->byte_count++] = c;
          p += n;
        } else {
          break;
        }
        item->length++;
      }
    } else if (item->repetition == ONCE && set <= 0xffff) {
      /* A class taken once, and those right after it, join the run before them. */
      char* bytes = bytes_of(code);
      PatternItem* before = code->count > 0 ? item - 1 : NULL;
      size_t n;
      if (before && before->kind == ITEM_CLASSES && before->length < code->run_limit) {
        item = before;
      } else {
        item->kind = ITEM_CLASSES;
        item->at = code->byte_count;
        code->count++;
      }
      for (;;) {
        bytes[code->byte_count++] = (char)(set & 0xff);
        bytes[code->byte_count++] = (char)(set >> 8);
        item->length++;
        if (item->length == code->run_limit || (set = class_at(p, &n)) == NO_SET) break;
        p += n;
      }
    } else {
      item->kind = ITEM_CLASS;
      item->at = set;
      item->follow = NO_SET;
      if (set == SET_ANY) item->b = EVERY_BYTE;
      if (item->repetition != ONCE) code->repetitions++;
      code->count++;
    }
  }
ended:
  if (error >= 0) {
    /* No walk gets past it. */
    item->kind = ITEM_ERROR;
    item->a = (uint8_t)error;
    code->count++;
    code->done = 1;
  } else {
    code->next = (size_t)(p - pattern->source);
  }
  settle(code);
}

/* Compiles until item i knows where its rest starts, and some way beyond, or to the
   pattern's end. */
void lua_pattern_extend(LuaPattern* pattern, uint32_t i) {
  uint32_t enough = i < UINT32_MAX - COMPILED_AHEAD ? i + COMPILED_AHEAD : i;
  while (!pattern->code->done && pattern->code->followed <= enough) compile_one(pattern);
}

void lua_pattern_start(LuaPattern* pattern, lua_State* L, const char* p, size_t length,
                       void* scratch, size_t scratch_size, PatternGrow grow, void* grow_context,
                       int whole) {
  PatternCode room;
  pthread_once(&static_sets_once, build_static_sets);
  memset(&room, 0, sizeof room);
  room.start_bytes = NO_ITEM;
  room.run_limit = whole ? (length < UINT32_MAX / 8 ? (uint32_t)length + 1 : UINT32_MAX / 8)
                         : LAZY_RUN;
  room.lazy = !whole;
  room.anchored = *p == '^';
  room.next = room.anchored;
  room.item_room = 40;
  room.set_room = 20;
  room.choice_room = 24;
  room.byte_room = 384;
  lay_out(&room);
  pattern->L = L;
  pattern->source = p;
  pattern->grow = grow;
  pattern->grow_context = grow_context;
  pattern->code = (PatternCode*)(room.size <= scratch_size ? scratch : grow_into(pattern, &room));
  *pattern->code = room;
  while (!pattern->code->done && (whole || !pattern->code->start_ready)) compile_one(pattern);
}

/* The pattern's code laid out with no room beyond what it holds. */
static PatternCode fitted_room(const LuaPattern* pattern) {
  PatternCode room = *pattern->code;
  room.item_room = room.count;
  room.set_room = room.set_count;
  room.byte_room = room.byte_count;
  room.choice_room = room.repetitions;
  lay_out(&room);
  return room;
}

size_t lua_pattern_code_size(const LuaPattern* pattern) { return fitted_room(pattern).size; }

void lua_pattern_copy_code(LuaPattern* pattern, void* to) {
  PatternCode room = fitted_room(pattern);
  pattern->code = move_code(pattern->code, to, &room);
}

