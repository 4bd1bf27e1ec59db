// The compiled form of a Lua pattern (lua_pattern.h), which its compiler
// (lua_pattern_compile.c) writes and its walk (lua_pattern.c) reads; nothing else
// looks inside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "scripting/lua_pattern.h"

enum ItemKind {
  ITEM_BYTES,     // literal bytes, once each
  ITEM_CLASS,     // one byte of a set, with a repetition
  ITEM_CLASSES,   // one byte of each of several sets, each once
  ITEM_OPEN,      // a capture's start
  ITEM_POSITION,  // "()"
  ITEM_CLOSE,     // a capture's end
  ITEM_BACKREF,   // "%1" .. "%9"
  ITEM_BALANCE,   // "%bxy"
  ITEM_FRONTIER,  // "%f[set]"
  ITEM_END,       // "$" as the pattern's last byte
  ITEM_ERROR      // a malformed part
};

enum Repetition { ONCE, ANY /* * */, SOME /* + */, FEWEST /* - */, MAYBE /* ? */ };

enum ErrorText {
  TOO_MANY_CAPTURES,
  INVALID_PATTERN_CAPTURE,
  UNBALANCED,
  MISSING_BRACKET_AFTER_F,
  MISSING_CLOSE,
  ENDS_WITH_PERCENT,
  INVALID_CAPTURE_INDEX
};

typedef struct ByteSet {
  uint64_t bits[4];
} ByteSet;

// A set: one of the static sets (a single byte, ".", or a class), or one of the code's.
typedef uint32_t SetRef;
#define NO_SET UINT32_MAX
#define SET_ANY 256u
#define SET_CLASSES 257u
#define STATIC_SETS (SET_CLASSES + 20u)

#define NO_ITEM UINT32_MAX

// Flags of a class item, and of a bytes item.
#define EVERY_BYTE 1    // its set holds all 256 bytes
#define FOLLOW_SINGLE 2 // the rest starts with the one byte in `a`
#define IN_SOURCE 4     // its bytes are where they are in the pattern, not in the code

typedef struct PatternItem {
  uint8_t kind;
  uint8_t repetition;
  uint8_t a;       // the capture (OPEN, POSITION, CLOSE, BACKREF), the opening byte
                   // (BALANCE), the error (ERROR), the rest's one first byte (CLASS),
                   // the first byte (BYTES)
  uint8_t b;       // the closing byte (BALANCE), flags (CLASS, BYTES)
  uint32_t at;     // BYTES: where its bytes are, in the code or the pattern; CLASSES:
                   // where its sets are, two bytes each; CLASS, FRONTIER: its set
  union {
    uint32_t length; // BYTES, CLASSES
    SetRef follow;   // CLASS: where the rest starts, NO_SET for anywhere
  };
} PatternItem;

// A repetition on the walk's path: the rest is being tried at from + taken.
typedef struct PatternChoice {
  const char* from;
  size_t taken;
  uint32_t item;
} PatternChoice;

// The block: this header, then the sets, the choices, the items and the bytes.
struct PatternCode {
  size_t size;
  size_t next; // where in the pattern the next item starts
  size_t sets_at, choices_at, items_at, bytes_at;
  uint32_t count, item_room;
  uint32_t set_count, set_room;
  uint32_t byte_count, byte_room;
  uint32_t repetitions, choice_room;
  uint32_t followed; // the items before this one know where their rest starts
  uint32_t scan;     // the items between `followed` and this one do not end the search
  uint32_t run_limit;
  uint32_t unfinished; // captures still open
  uint32_t positions;  // captures that are positions
  int level;           // captures opened
  uint8_t lazy; // compiled as the walk goes, while the call keeps the pattern
  uint8_t done, anchored, start_ready, start_known;
  int start_single; // where a match can start: `start_set`, or this one byte
  SetRef start_set;
  uint32_t start_bytes; // the bytes item that every match starts with, or NO_ITEM
};

// The sets of each single byte, then of ".", then of each class: built once for the
// process, by the first lua_pattern_start.
extern ByteSet lua_pattern_static_sets[STATIC_SETS];

// A byte's value, 0 to 255, whether it comes as a char or an int.
static inline int byte_of(int c) { return c & 0xff; }

static inline int has(const ByteSet* set, int c) {
  return (int)((set->bits[byte_of(c) >> 6] >> (byte_of(c) & 63)) & 1);
}

static inline ByteSet* sets_of(PatternCode* code) {
  return (ByteSet*)((char*)code + code->sets_at);
}
static inline PatternChoice* choices_of(PatternCode* code) {
  return (PatternChoice*)((char*)code + code->choices_at);
}
static inline PatternItem* items_of(PatternCode* code) {
  return (PatternItem*)((char*)code + code->items_at);
}
static inline char* bytes_of(PatternCode* code) { return (char*)code + code->bytes_at; }

static inline const ByteSet* set_at(const ByteSet* sets, SetRef set) {
  return set < STATIC_SETS ? &lua_pattern_static_sets[set] : &sets[set - STATIC_SETS];
}

// A set among a CLASSES item's, which are kept in its bytes.
static inline SetRef set_in(const char* bytes, uint32_t k) {
  return (SetRef)byte_of(bytes[2 * k]) | (SetRef)byte_of(bytes[2 * k + 1]) << 8;
}

// The error texts, by an error item's `a`.
extern const char* const lua_pattern_error_texts[];

// Compiles until item i knows where its rest starts, and some way beyond, or to the
// pattern's end (lua_pattern_compile.c).
void lua_pattern_extend(LuaPattern* pattern, uint32_t i);

// Makes room for `choices` choices in all.
void lua_pattern_reserve_choices(LuaPattern* pattern, uint32_t choices);
