// A page script's usual rewrites (a notice after the <body> tag, an extra link after
// every "</a>", a capture over every table cell) with the program's string.gsub and
// with the library's, on game-like pages of 5, 40 and 200 KB.
#include <benchmark/benchmark.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "scripting/lua_api.h"
#include "scripting/lua_chunks.h"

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

void BM_ProgramGsub(benchmark::State& state) {
  LuaStateOwner owner;
  luaOpenLibs(owner.get());
  runRewrites(state, owner.get());
}

void BM_LibraryGsub(benchmark::State& state) {
  LuaStateOwner owner;
  int status = luaCPCall(
      owner.get(),
      [](lua_State* s) -> int {
        luaL_openlibs(s);
        return 0;
      },
      nullptr);
  if (status != 0) {
    state.SkipWithError("cannot open the libraries");
    return;
  }
  runRewrites(state, owner.get());
}

// Arguments: the page's size in KB, and which rewrite (1 notice, 2 links, 3 cells).
BENCHMARK(BM_ProgramGsub)->ArgsProduct({{5, 40, 200}, {1, 2, 3}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryGsub)->ArgsProduct({{5, 40, 200}, {1, 2, 3}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brassvane::scripting

BENCHMARK_MAIN();
