/* string.gsub, as Lua 5.1 defines it, made fast for page-sized subjects.

   The library's gsub tries its pattern at every byte of the subject and copies the
   bytes between matches one at a time; over a 200 KB page that is most of a page
   script's time. This gsub gives the same results, counts and errors (texts, argument
   checks and their order included), with the same pattern matcher, and differs only
   in how it walks the subject:
     - a plain pattern (no magic character) matches exactly at the occurrences of its
       bytes, which memmem finds;
     - a pattern whose first item is one literal byte, possibly inside captures, can
       match only where that byte is, which memchr finds; at every skipped position
       the library's matcher would fail on that first item before it reads, or
       reports an error on, the rest of the pattern; ".-" before a literal byte skips
       ahead the same way;
     - the result is built in one growing block of memory, and the bytes between
       matches are copied into it as whole spans (the library's buffer adds every
       byte on its own, and joins its pieces again and again).

   It is C, like call_shim.c: Lua errors raised here longjmp through these frames, and
   nothing here has a destructor. */
#define _GNU_SOURCE
#include <ctype.h>
#include <stddef.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

#include "scripting/string_gsub.h"

#define uchar(c) ((unsigned char)(c))

#define CAP_UNFINISHED (-1)
#define CAP_POSITION (-2)
#define L_ESC '%'
/* The bytes that are magic at the start of a pattern item; a lone ")" closes a capture. */
#define SPECIALS "^$*+?.([%-)"

typedef struct MatchState {
  const char *src_init; /* start of the subject */
  const char *src_end;  /* end of the subject */
  lua_State *L;
  int level; /* captures made so far, finished or not */
  struct {
    const char *init;
    ptrdiff_t len;
  } capture[LUA_MAXCAPTURES];
} MatchState;

static const char *match(MatchState *ms, const char *s, const char *p);

static int check_capture(MatchState *ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == CAP_UNFINISHED)
    return luaL_error(ms->L, "invalid capture index");
  return l;
}

static int capture_to_close(MatchState *ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->capture[level].len == CAP_UNFINISHED) return level;
  return luaL_error(ms->L, "invalid pattern capture");
}

static const char *class_end(MatchState *ms, const char *p) {
  switch (*p++) {
    case L_ESC:
      if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do { /* look for the closing "]" */
        if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == L_ESC && *p != '\0') p++; /* skip escapes such as "%]" */
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

static int match_class(int c, int cl) {
  int res;
  switch (tolower(cl)) {
    case 'a': res = isalpha(c); break;
    case 'c': res = iscntrl(c); break;
    case 'd': res = isdigit(c); break;
    case 'l': res = islower(c); break;
    case 'p': res = ispunct(c); break;
    case 's': res = isspace(c); break;
    case 'u': res = isupper(c); break;
    case 'w': res = isalnum(c); break;
    case 'x': res = isxdigit(c); break;
    case 'z': res = (c == 0); break;
    default: return (cl == c);
  }
  if (islower(cl)) return res;
  return !res;
}

static int match_bracket_class(int c, const char *p, const char *ec) {
  int sig = 1;
  if (*(p + 1) == '^') {
    sig = 0;
    p++; /* skip the "^" */
  }
  while (++p < ec) {
    if (*p == L_ESC) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

static int single_match(int c, const char *p, const char *ep) {
  switch (*p) {
    case '.': return 1;
    case L_ESC: return match_class(c, uchar(*(p + 1)));
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

static const char *match_balance(MatchState *ms, const char *s, const char *p) {
  if (*p == 0 || *(p + 1) == 0) luaL_error(ms->L, "unbalanced pattern");
  if (*s != *p) return NULL;
  {
    int b = *p;
    int e = *(p + 1);
    int cont = 1;
    while (++s < ms->src_end) {
      if (*s == e) {
        if (--cont == 0) return s + 1;
      } else if (*s == b) {
        cont++;
      }
    }
  }
  return NULL; /* the subject ends out of balance */
}

static const char *max_expand(MatchState *ms, const char *s, const char *p, const char *ep) {
  ptrdiff_t i = 0;
  while (s + i < ms->src_end && single_match(uchar(*(s + i)), p, ep)) i++;
  while (i >= 0) { /* the longest repetition that lets the rest match */
    const char *res = match(ms, s + i, ep + 1);
    if (res) return res;
    i--;
  }
  return NULL;
}

/* The byte that the pattern item at p must match, when it is a literal byte that is
   not optional; else -1. */
static int literal_item(const char *p) {
  if (*p == '\0' || strchr(SPECIALS, *p) != NULL) return -1;
  if (p[1] == '?' || p[1] == '*' || p[1] == '-') return -1;
  return uchar(*p);
}

/* The byte that the rest of a pattern must match first, after the captures it closes
   there, or -1. */
static int next_literal(const char *p) {
  while (*p == ')') p++;
  return literal_item(p);
}

static const char *min_expand(MatchState *ms, const char *s, const char *p, const char *ep) {
  /* For ".-" before a literal byte (as in "<td>(.-)</td>"), the rest can match only
     where that byte is: elsewhere it fails on it, after closing captures that the
     first try has shown to be sound. The "." takes every byte up to there. */
  int next = (*p == '.') ? next_literal(ep + 1) : -1;
  for (;;) {
    const char *res = match(ms, s, ep + 1);
    if (res != NULL) return res;
    if (next >= 0) {
      if (s >= ms->src_end) return NULL;
      s = memchr(s + 1, next, (size_t)(ms->src_end - (s + 1)));
      if (s == NULL) return NULL;
    } else if (s < ms->src_end && single_match(uchar(*s), p, ep)) {
      s++; /* one repetition more */
    } else {
      return NULL;
    }
  }
}

static const char *start_capture(MatchState *ms, const char *s, const char *p, int what) {
  const char *res;
  int level = ms->level;
  if (level >= LUA_MAXCAPTURES) luaL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  if ((res = match(ms, s, p)) == NULL) ms->level--; /* undo the capture */
  return res;
}

static const char *end_capture(MatchState *ms, const char *s, const char *p) {
  int l = capture_to_close(ms);
  const char *res;
  ms->capture[l].len = s - ms->capture[l].init;
  if ((res = match(ms, s, p)) == NULL) ms->capture[l].len = CAP_UNFINISHED;
  return res;
}

static const char *match_capture(MatchState *ms, const char *s, int l) {
  size_t len;
  l = check_capture(ms, l);
  len = (size_t)ms->capture[l].len;
  if ((size_t)(ms->src_end - s) >= len && memcmp(ms->capture[l].init, s, len) == 0)
    return s + len;
  return NULL;
}

static const char *match(MatchState *ms, const char *s, const char *p) {
init: /* tail calls are jumps */
  switch (*p) {
    case '(':
      if (*(p + 1) == ')') return start_capture(ms, s, p + 2, CAP_POSITION);
      return start_capture(ms, s, p + 1, CAP_UNFINISHED);
    case ')':
      return end_capture(ms, s, p + 1);
    case L_ESC:
      switch (*(p + 1)) {
        case 'b': /* balanced text */
          s = match_balance(ms, s, p + 2);
          if (s == NULL) return NULL;
          p += 4;
          goto init;
        case 'f': { /* frontier */
          const char *ep;
          char previous;
          p += 2;
          if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
          ep = class_end(ms, p);
          previous = (s == ms->src_init) ? '\0' : *(s - 1);
          if (match_bracket_class(uchar(previous), p, ep - 1) ||
              !match_bracket_class(uchar(*s), p, ep - 1))
            return NULL;
          p = ep;
          goto init;
        }
        default:
          if (isdigit(uchar(*(p + 1)))) { /* a back reference, %0 to %9 */
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s == NULL) return NULL;
            p += 2;
            goto init;
          }
          goto dflt;
      }
    case '\0': /* end of the pattern */
      return s;
    case '$':
      if (*(p + 1) == '\0') return (s == ms->src_end) ? s : NULL;
      goto dflt;
    default:
    dflt: { /* a single-byte item, possibly repeated */
      const char *ep = class_end(ms, p);
      int m = s < ms->src_end && single_match(uchar(*s), p, ep);
      switch (*ep) {
        case '?': {
          const char *res;
          if (m && (res = match(ms, s + 1, ep + 1)) != NULL) return res;
          p = ep + 1;
          goto init;
        }
        case '*':
          return max_expand(ms, s, p, ep);
        case '+':
          return m ? max_expand(ms, s + 1, p, ep) : NULL;
        case '-':
          return min_expand(ms, s, p, ep);
        default:
          if (!m) return NULL;
          s++;
          p = ep;
          goto init;
      }
    }
  }
}

static void push_onecapture(MatchState *ms, int i, const char *s, const char *e) {
  if (i >= ms->level) {
    if (i == 0) /* no capture: the whole match */
      lua_pushlstring(ms->L, s, (size_t)(e - s));
    else
      luaL_error(ms->L, "invalid capture index");
  } else {
    ptrdiff_t l = ms->capture[i].len;
    if (l == CAP_UNFINISHED) luaL_error(ms->L, "unfinished capture");
    if (l == CAP_POSITION)
      lua_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
    else
      lua_pushlstring(ms->L, ms->capture[i].init, (size_t)l);
  }
}

static int push_captures(MatchState *ms, const char *s, const char *e) {
  int i;
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, nlevels, "too many captures");
  for (i = 0; i < nlevels; i++) push_onecapture(ms, i, s, e);
  return nlevels;
}

/* The result being built: bytes in a full userdata at a fixed stack slot, so that
   the collector frees them whatever error ends the call. The first block, of the
   size asked for, is made by the first addition; growing makes a block twice the
   size and puts it into the same slot. */
typedef struct Builder {
  lua_State *L;
  int slot;
  char *data;
  size_t len, cap, first;
} Builder;

static void builder_init(Builder *b, lua_State *L, size_t first) {
  b->L = L;
  lua_pushnil(L); /* the slot, until there is a block */
  b->slot = lua_gettop(L);
  b->data = NULL;
  b->len = 0;
  b->cap = 0;
  b->first = first;
}

static void builder_add(Builder *b, const char *s, size_t l) {
  if (l == 0) return;
  if (b->cap - b->len < l) {
    size_t cap = b->data ? b->cap * 2 + 64 : b->first;
    char *data;
    if (l > (size_t)-1 / 2 - b->len) luaL_error(b->L, "string length overflow");
    if (cap - b->len < l) cap = b->len + l;
    data = (char *)lua_newuserdata(b->L, cap);
    if (b->len > 0) memcpy(data, b->data, b->len);
    lua_replace(b->L, b->slot);
    b->data = data;
    b->cap = cap;
  }
  memcpy(b->data + b->len, s, l);
  b->len += l;
}

static void builder_add_byte(Builder *b, char c) { builder_add(b, &c, 1); }

/* Adds the value on top of the stack as the library's buffer adds a value (a number
   in its text form) and pops it. */
static void builder_add_value(Builder *b) {
  size_t l;
  const char *s = lua_tolstring(b->L, -1, &l);
  builder_add(b, s, l);
  lua_pop(b->L, 1);
}

/* A replacement text: "%" and a digit is that capture ("%0" the whole match), "%" and
   any other byte is that byte, and a "%" at the very end is the text's final zero. */
static void add_text(MatchState *ms, Builder *b, const char *s, const char *e) {
  size_t l;
  const char *news = lua_tolstring(ms->L, 3, &l);
  const char *end = news + l;
  for (;;) {
    const char *escape = memchr(news, L_ESC, (size_t)(end - news));
    if (escape == NULL) {
      builder_add(b, news, (size_t)(end - news));
      return;
    }
    builder_add(b, news, (size_t)(escape - news));
    news = escape + 1; /* at the very end, the text's final zero */
    if (!isdigit(uchar(*news))) {
      builder_add_byte(b, *news);
    } else if (*news == '0') {
      builder_add(b, s, (size_t)(e - s));
    } else {
      push_onecapture(ms, *news - '1', s, e);
      builder_add_value(b);
    }
    if (++news > end) return;
  }
}

static void add_value(MatchState *ms, Builder *b, const char *s, const char *e) {
  lua_State *L = ms->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      add_text(ms, b, s, e);
      return;
    case LUA_TFUNCTION: {
      int n;
      lua_pushvalue(L, 3);
      n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      push_onecapture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
  }
  if (!lua_toboolean(L, -1)) { /* nil or false: keep the matched text */
    lua_pop(L, 1);
    builder_add(b, s, (size_t)(e - s));
    return;
  }
  if (!lua_isstring(L, -1))
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  builder_add_value(b);
}

static int is_plain(const char *p, size_t len) {
  return len > 0 && strlen(p) == len && strpbrk(p, SPECIALS) == NULL;
}

/* The byte a match must start with, or -1: the pattern's first item after at most
   LUA_MAXCAPTURES opening captures (so that none of them reports "too many captures"),
   when that item is a literal byte that is not optional. */
static int first_byte(const char *p) {
  int opened = 0;
  while (*p == '(') {
    if (++opened > LUA_MAXCAPTURES) return -1;
    p += (*(p + 1) == ')') ? 2 : 1;
  }
  return literal_item(p);
}

static int string_gsub(lua_State *L) {
  size_t srcl, pl;
  const char *src = luaL_checklstring(L, 1, &srcl);
  const char *p = luaL_checklstring(L, 2, &pl);
  int tr = lua_type(L, 3);
  int max_s = luaL_optint(L, 4, srcl + 1);
  int anchor = (*p == '^') ? (p++, pl--, 1) : 0;
  int n = 0;
  int start = -1;
  MatchState ms;
  Builder b;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION ||
                       tr == LUA_TTABLE,
                3, "string/function/table expected");
  /* Room for the subject and some growth: a page's rewrite mostly adds a little. No
     block is made unless something is replaced. */
  builder_init(&b, L, srcl + srcl / 8 + 64);
  ms.L = L;
  ms.src_init = src;
  ms.src_end = src + srcl;
  if (!anchor && is_plain(p, pl)) {
    /* Every match is an occurrence of the pattern's bytes, and none is empty. */
    while (n < max_s) {
      const char *e = memmem(src, (size_t)(ms.src_end - src), p, pl);
      if (e == NULL) break;
      builder_add(&b, src, (size_t)(e - src));
      ms.level = 0;
      n++;
      add_value(&ms, &b, e, e + pl);
      src = e + pl;
    }
  } else {
    const char *copied = src; /* the bytes from here to src are still to be added */
    if (!anchor) start = first_byte(p);
    while (n < max_s) {
      const char *e;
      if (start >= 0) {
        const char *next = memchr(src, start, (size_t)(ms.src_end - src));
        if (next == NULL) break;
        src = next;
      }
      ms.level = 0;
      e = match(&ms, src, p);
      if (e) {
        builder_add(&b, copied, (size_t)(src - copied));
        n++;
        add_value(&ms, &b, src, e);
        copied = src;
      }
      if (e && e > src) /* a match that is not empty is skipped */
        src = copied = e;
      else if (src < ms.src_end)
        src++;
      else
        break;
      if (anchor) break;
    }
    src = copied;
  }
  if (n == 0) {
    /* Nothing replaced: the subject itself, the very string that the library's
       copy of it would intern to. */
    lua_pushvalue(L, 1);
  } else {
    builder_add(&b, src, (size_t)(ms.src_end - src));
    lua_pushlstring(L, b.data, b.len);
  }
  lua_pushinteger(L, n);
  return 2;
}

void install_string_gsub(lua_State *L) {
  lua_getglobal(L, "string");
  lua_pushcfunction(L, string_gsub);
  lua_setfield(L, -2, "gsub");
  lua_pop(L, 1);
}
