// A page script's usual rewrites (a notice after the <body> tag, an extra link after
// every "</a>", a capture over every table cell) on game-like pages of 5, 40 and 200 KB,
// the short calls scripts make on item names and fields, and long patterns, each with
// the program's string.gsub and with the library's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "scripting/lua_api.h"
#include "scripting/lua_chunks.h"
#include "scripting/string_gsub.h"

namespace brassvane::scripting {
namespace {

// Makes `page`, about `kilobytes` KB of item rows, and `rewrite(which)`, which runs one
// of three replacements over it and returns the new length.
constexpr const char* kSetUp = R"lua(
local kilobytes = ...
local rows, size, i = {'<html><head><title>Inventory</title></head><body class="inv">'}, 0, 0
while size < kilobytes * 1024 do
  rows[#rows + 1] = string.format('<tr><td><a href="inv_use.php?whichitem=%d">item number %d</a>' ..
      '</td><td class="small">a plain description of the item, %d in stock</td></tr>\n', i, i, i % 7)
  size = size + #rows[#rows]
  i = i + 1
end
page = table.concat(rows) .. '</body></html>'
-- The rewrites: a notice after the <body> tag, an extra link after every "</a>", and
-- a capture over every description cell.
rewrites = {
  function(html) return string.gsub(html, '(<body[^>]*>)', '%1<div class="notice">Rewritten.</div>', 1) end,
  function(html) return string.gsub(html, '</a>', '</a> <a class="extra" href="/extra.php">[+]</a>') end,
  function(html) return string.gsub(html, '<td class="small">(.-)</td>', '<td class="small"><i>%1</i></td>') end,
}
function rewrite(which) return #rewrites[which](page) end
)lua";

// Both states are the binding's (its allocator, and the collector running inside
// every protected call); they differ only in their string.gsub.
void runRewrites(benchmark::State& state, LuaStateRef L) {
  if (luaLoadString(L, kSetUp) != 0) {
    state.SkipWithError(luaToString(L, -1).c_str());
    return;
  }
  luaPushInteger(L, state.range(0));
  if (luaPCall(L, 1, 0, 0) != 0) {
    state.SkipWithError(luaToString(L, -1).c_str());
    return;
  }
  for (auto _ : state) {
    luaGetGlobal(L, "rewrite");
    luaPushInteger(L, state.range(1));
    if (luaPCall(L, 1, 1, 0) != 0) {
      state.SkipWithError(luaToString(L, -1).c_str());
      return;
    }
    benchmark::DoNotOptimize(luaToInteger(L, -1));
    luaPop(L, 1);
  }
}

// The short calls: `short_call(which, n)` makes the call `which` n times.
constexpr const char* kShortCalls = R"lua(
local gsub = string.gsub
local line = 'Apple 12 ; sword_1 Pear 7, shield_2 Plum 3 . dagger_3 Fig 44 ! rope_4 Kiwi 5 xyz'
assert(#line == 80)
local calls = {
  function() return gsub('k=v', '(%w+)=(%w+)', '%2=%1') end,
  function() return gsub('Item_Name-2.5', '[%w_%-%.]+', '<%0>') end,
  function() return gsub('  hello world  ', '^%s*(.-)%s*$', '%1') end,
  function() return gsub('hello world', '%s+', '_') end,
  -- Nine class items.
  function() return gsub(line, '(%u)(%l+)%s+(%d+)%s*(%p?)%s*([%w_]*)%s*', '%2') end,
  -- An entity that the name does not hold: no match, the subject itself back.
  function() return gsub('Sword of the Northern Wind', '&amp;', '&') end,
  -- Replacement functions and tables, which run a script at every match.
  function() return gsub('k=v;a=b', '(%w+)=(%w+)', function(k, v) return v .. '=' .. k end) end,
  function() return gsub('a_b_c', '_', {_ = ' '}) end,
}
function short_call(which, n)
  local call = calls[which]
  for _ = 1, n do call() end
end
)lua";

constexpr int kShortCallsPerIteration = 1000;

void runShortCalls(benchmark::State& state, LuaStateRef L) {
  if (luaLoadString(L, kShortCalls) != 0 || luaPCall(L, 0, 0, 0) != 0) {
    state.SkipWithError(luaToString(L, -1).c_str());
    return;
  }
  for (auto _ : state) {
    luaGetGlobal(L, "short_call");
    luaPushInteger(L, state.range(0));
    luaPushInteger(L, kShortCallsPerIteration);
    if (luaPCall(L, 2, 0, 0) != 0) {
      state.SkipWithError(luaToString(L, -1).c_str());
      return;
    }
  }
  // Time per call, not per thousand.
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kShortCallsPerIteration,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The long patterns, made once: `long_call(which)` makes call `which` once.
constexpr const char* kLongCalls = R"lua(
local gsub = string.gsub
local optional = ('x?'):rep(30000)
local greedy = ('a*'):rep(30000) .. 'b'
local classes = ('%a'):rep(500000)
local bs = ('b'):rep(500000)
local digits = ('%d'):rep(5000000)
local cells = ('<td>x</td>'):rep(100000)
local cells_then_any = cells .. '(.)'
local cells_then_bang = cells .. '!'
local long_cells_open = ('<td>x</td>'):rep(1000000) .. '('
local calls = {
  -- 30,000 optional items, each matching nothing at every position.
  function() return gsub('abc', optional, '-') end,
  -- 30,000 greedy items in front of the byte that ends the match.
  function() return gsub('aaaaaaaaaab', greedy, '-') end,
  -- A 1 MB pattern of classes, matching the whole subject once.
  function() return gsub(bs, classes, '-') end,
  -- A 10 MB pattern that fails at its first item.
  function() return gsub('abc', digits, '-') end,
  -- 1 MB of literal bytes and a capture, matching once.
  function() return gsub(cells_then_bang, cells_then_any, '%1') end,
  -- 10 MB of literal bytes with a magic byte at the end, failing at the first byte.
  function() return gsub('abc', long_cells_open, '-') end,
}
function long_call(which) return (select(2, calls[which]())) end
)lua";

int openLibraryLibs(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

int openProgramLibs(lua_State* L) {
  luaL_openlibs(L);
  install_string_gsub(L);
  return 0;
}

// A state of the library's own with an allocator that counts, so that a long
// pattern's memory shows next to its time.
struct Counted {
  size_t live = 0;
  size_t peak = 0;
};

void* countedAllocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* counted = static_cast<Counted*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    counted->live -= osize;
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (p != nullptr) {
    counted->live = counted->live - osize + nsize;
    counted->peak = std::max(counted->peak, counted->live);
  }
  return p;
}

void runLongCalls(benchmark::State& state, bool program) {
  Counted counted;
  lua_State* L = lua_newstate(countedAllocate, &counted);
  lua_CFunction open = program ? openProgramLibs : openLibraryLibs;
  if (lua_cpcall(L, open, nullptr) != 0 ||
      luaL_loadbuffer(L, kLongCalls, std::char_traits<char>::length(kLongCalls), "long") != 0 ||
      lua_pcall(L, 0, 0, 0) != 0) {
    state.SkipWithError(lua_tostring(L, -1));
    lua_close(L);
    return;
  }
  lua_gc(L, LUA_GCCOLLECT, 0);
  size_t most = 0;
  for (auto _ : state) {
    size_t before = counted.live;
    counted.peak = before;
    lua_getglobal(L, "long_call");
    lua_pushinteger(L, state.range(0));
    if (lua_pcall(L, 1, 1, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    benchmark::DoNotOptimize(lua_tointeger(L, -1));
    lua_pop(L, 1);
    most = std::max(most, counted.peak - before);
  }
  // The most memory one call held beyond what was there before it.
  state.counters["peak_bytes"] = static_cast<double>(most);
  lua_close(L);
}

void BM_ProgramGsub(benchmark::State& state) {
  LuaStateOwner owner;
  luaOpenLibs(owner.get());
  runRewrites(state, owner.get());
}

void BM_LibraryGsub(benchmark::State& state) {
  LuaStateOwner owner;
  if (luaCPCall(owner.get(), openLibraryLibs, nullptr) != 0) {
    state.SkipWithError("cannot open the libraries");
    return;
  }
  runRewrites(state, owner.get());
}

void BM_ProgramShort(benchmark::State& state) {
  LuaStateOwner owner;
  luaOpenLibs(owner.get());
  runShortCalls(state, owner.get());
}

void BM_LibraryShort(benchmark::State& state) {
  LuaStateOwner owner;
  if (luaCPCall(owner.get(), openLibraryLibs, nullptr) != 0) {
    state.SkipWithError("cannot open the libraries");
    return;
  }
  runShortCalls(state, owner.get());
}

void BM_ProgramLong(benchmark::State& state) { runLongCalls(state, true); }
void BM_LibraryLong(benchmark::State& state) { runLongCalls(state, false); }

// Arguments: the page's size in KB, and which rewrite (1 notice, 2 links, 3 cells).
BENCHMARK(BM_ProgramGsub)->ArgsProduct({{5, 40, 200}, {1, 2, 3}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryGsub)->ArgsProduct({{5, 40, 200}, {1, 2, 3}})->Unit(benchmark::kMicrosecond);
// Argument: which short call (see kShortCalls); per_call is the time of one call.
BENCHMARK(BM_ProgramShort)->DenseRange(1, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryShort)->DenseRange(1, 8)->Unit(benchmark::kMicrosecond);
// Argument: which long pattern (see kLongCalls).
BENCHMARK(BM_ProgramLong)->DenseRange(1, 6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryLong)->DenseRange(1, 6)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brassvane::scripting

BENCHMARK_MAIN();
