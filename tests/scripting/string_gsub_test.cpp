// The program's string.gsub against the library's own: every case runs in a state with
// the program's standard libraries and in a bare library state, and the two must give
// the same results, counts and errors.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "lua_fixture.h"
#include "scripting/string_gsub.h"

#if defined(__SANITIZE_ADDRESS__)
// Frames on ASan's fake stacks, which clang's ASan uses by default, lie in no order of
// their calls' depth: nothing may rely on where a frame is.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace brassvane::scripting {
namespace {

// Renders what a call returned, or the error it raised, so that two states can be
// compared as text. Strings are quoted, so zero bytes and trailing spaces show.
const char kShow[] = R"(
local function show(ok, ...)
  local out = {tostring(ok), select('#', ...)}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) == 'string' and string.format('%q', v) or tostring(v)
  end
  return table.concat(out, ' ')
end
)";

class StringGsubTest : public lua_testing::LibraryFixture {
 protected:
  // Runs the call inside a function of the chunk (so that errors carry the chunk's
  // position and the callee's name) in both states and expects the same outcome.
  void expectSameAsLibrary(const std::string& call) {
    const std::string code =
        std::string(kShow) + "return show(pcall(function()\n  return " + call + "\nend))";
    const std::string expected = runInLibrary(code);
    ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << expected;
    EXPECT_EQ(run(code), expected);
  }

  // Runs a chunk that returns one line per call, "call\toutcome", in both states and
  // expects the same outcome on every line.
  void expectSameLines(const std::string& code) { expectLines(runInLibrary(code), code); }

  // Runs that chunk in the program's state and expects the library's lines, `expected`.
  void expectLines(const std::string& expected, const std::string& code) {
    ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << expected;
    const std::string actual = run(code);
    ASSERT_EQ(actual.rfind("error: ", 0), std::string::npos) << actual;
    std::istringstream expected_lines(expected), actual_lines(actual);
    std::string want, got;
    while (std::getline(expected_lines, want)) {
      ASSERT_TRUE(std::getline(actual_lines, got)) << "no outcome for " << want;
      const std::string call = want.substr(0, want.find('\t'));
      ASSERT_EQ(got.substr(0, got.find('\t')), call) << "the calls differ";
      EXPECT_EQ(got.substr(call.size()), want.substr(call.size())) << call;
    }
    EXPECT_FALSE(std::getline(actual_lines, got)) << "an extra outcome: " << got;
  }
};

// A bare state with the library's standard libraries, and the program's gsub in place
// of the library's when `program`.
lua_State* openBareState(lua_State* L, bool program) {
  lua_CFunction open = program ? [](lua_State* s) -> int {
    luaL_openlibs(s);
    install_string_gsub(s);
    return 0;
  } : [](lua_State* s) -> int {
    luaL_openlibs(s);
    return 0;
  };
  EXPECT_EQ(lua_cpcall(L, open, nullptr), 0);
  return L;
}

TEST_F(StringGsubTest, GivesTheLibrarysResultsAndErrors) {
  const char* calls[] = {
      // Plain patterns.
      R"(string.gsub('<a href="x">one</a> and <a>two</a>', '</a>', '</a> [+]'))",
      R"(('aaaa'):gsub('aa', 'b'))",
      R"(('aaa'):gsub('aa', '<%0>'))",
      R"(('abc'):gsub('b', '%1%%%a%'))",
      R"(('abc'):gsub('b', '%2'))",
      R"(('xyz'):gsub('b', '%2'))",
      R"(('xaxaxa'):gsub('a', 'b', 2))",
      R"(('xaxaxa'):gsub('a', 'b', 0))",
      R"(('xaxaxa'):gsub('a', 'b', -1))",
      R"(('xaxaxa'):gsub('a', 'b', 2.9))",
      R"(('xaxaxa'):gsub('a', 'b', '2'))",
      R"(('a\0b\0a'):gsub('a', '[%0]'))",
      R"(('a\0b\0a'):gsub('\0', 'z'))",
      R"(('a\0b\0a'):gsub('b\0', 'z'))",
      R"((''):gsub('a', 'b'))",
      R"((''):gsub('', 'x'))",
      R"(('abc'):gsub('', '-'))",
      R"(('a]b'):gsub(']', 'x'))",
      R"(('a.b'):gsub('.', 'x'))",
      R"(string.gsub(12321, 2, 7))",
      // Function and table replacements.
      R"(('hello world'):gsub('o', function(m) return m:upper() .. '!' end))",
      R"(('hello world'):gsub('o', function() return false end))",
      R"(('abab'):gsub('a', {a = 'A'}))",
      R"(('abab'):gsub('a', {a = true}))",
      R"(('abab'):gsub('b', function() return {} end))",
      R"(('abab'):gsub('a', function() error('boom') end))",
      R"(('ab'):gsub('a', function() return debug.traceback('here') end))",
      // A gsub inside a replacement function, while the outer one's result is growing.
      R"(('xab'):gsub('%a', function(c) return (c:rep(3):gsub(c, '[%0]')) end))",
      R"(('xab'):gsub('%a', function(c) return (pcall(string.gsub, c, c, error)) end))",
      // Patterns with a literal first byte, and the others.
      R"(('<b>x</b><i>y</i>'):gsub('<(%a)>', '[%1]'))",
      R"(('<html><body class="x">hi</body>'):gsub('(<body[^>]*>)', '%1<div>n</div>', 1))",
      R"(('a+b aab'):gsub('a+', 'x'))",
      R"(('baaac bc'):gsub('ba-c', 'x'))",
      R"(('((a)) a'):gsub('((a))', '%2%1'))",
      R"(('abc'):gsub('()b', '%1'))",
      R"(('abc'):gsub('()', '%1'))",
      R"(('xa'):gsub('a?', '-'))",
      R"(('aaa'):gsub('^a', 'b'))",
      R"(('aaa'):gsub('^', 'b'))",
      R"(('aaa'):gsub('a$', 'b'))",
      R"(('Hello 123 x7'):gsub('%d+', '#'))",
      R"(('THE (quick) fox'):gsub('%f[%a]%a+', 'W'))",
      R"(('f(a(b)c) g(h'):gsub('%b()', ''))",
      R"(('ababcab'):gsub('(ab)%1', 'x'))",
      R"(('k=v, a=b'):gsub('(%w+)=(%w+)', '%2=%1'))",
      R"(('<td>a</td><td></td><td>b<</td>'):gsub('<td>(.-)</td>', '[%1]'))",
      R"(('a<b<'):gsub('.-<', 'x'))",
      R"(('abc'):gsub('(.-)c', '%1%1'))",
      R"(('abc'):gsub('a.-z', ''))",
      R"(('abc'):gsub('.-)', ''))",
      R"(('a(b)c'):gsub('%((.-)%)', '<%1>'))",
      // Literal runs, broken by an escape, a repetition or a zero byte in the pattern.
      R"(('a.b.c'):gsub('a%.b', 'x'))",
      R"(('abbbc ac'):gsub('ab*c', 'x'))",
      R"(('ab ab'):gsub('ab\0ab', 'x'))",
      R"(('x$y$'):gsub('$y$', 'z'))",
      R"(('a^b ^b'):gsub('^b', 'z'))",
      R"(('^a a'):gsub('^^a', 'z'))",
      // Bytes above 127 are in no letter class under the C locale.
      R"(('\200\255a\233Z'):gsub('%a', 'x'))",
      R"(('caf\233 \200!'):gsub('%W', '?'))",
      R"(('a\200\201b\255'):gsub('[\200-\255]+', '<%0>'))",
      R"(('\200\255'):gsub('[%U%P]', 'y'))",
      // Where a match can start, with optional items before the first that must
      // consume, anchors, frontiers and captures in front.
      R"(('xxbab cb'):gsub('a?b', '-'))",
      R"(('cab ab b'):gsub('a*b', '-'))",
      R"(('aab xb'):gsub('a-b', '-'))",
      R"(('xyz'):gsub('a?', '-'))",
      R"(('ab b'):gsub('()a?b', '%1'))",
      R"(('ba'):gsub('^a', 'x'))",
      R"(('aab'):gsub('^a*', 'x'))",
      R"(('ab'):gsub('^(b)', 'x'))",
      R"(('ab'):gsub('%f[%l]a', 'x'))",
      R"(('ab'):gsub('%f[%z]', '|'))",
      R"(('ab'):gsub('%f[^%z]', '|'))",
      R"(('a b'):gsub('%f[%S]', '|'))",
      R"(('x(y) (z'):gsub('%b()', '[]'))",
      R"(("a'b'c'"):gsub("%b''", 'x'))",
      // Repetitions that skip to where the rest can start, and back again.
      R"(('<td>a</td><td>b</td>'):gsub('<td>(.*)</td>', '[%1]'))",
      R"(('aXbXc'):gsub('(.*)X', '%1'))",
      R"(('abc1 ab2'):gsub('%a-%d', '#'))",
      R"(('ab1'):gsub('a-b?1', '#'))",
      R"(('acab'):gsub('a-b', '-'))",
      R"(('ab'):gsub('.*', '[%0]'))",
      R"(('ab'):gsub('.?', '[%0]'))",
      R"(('a1b2'):gsub('.-[12]', '#'))",
      R"(('ab'):gsub('a.-', '#'))",
      R"(('ab'):gsub('a.-$', '#'))",
      R"(('aaa'):gsub('a-a$', '#'))",
      R"(('a+b'):gsub('[%a+]+', '#'))",
      // Back references and positions.
      R"(('aa bb ab'):gsub('(%a)%1', '<%1>'))",
      R"(('xx'):gsub('(x*)%1', '-'))",
      R"(('a=a;b=c'):gsub('(%a)=%1', '!'))",
      R"(('aa'):gsub('()a%1', 'x'))",
      R"(('hello'):gsub('()l', function(p) return p * 10 end))",
      R"(('ab'):gsub('(a)()', '%2%1'))",
      R"(('abc'):gsub('()b', {[2] = 'X'}))",
      R"(('abc'):gsub('(()b)', function(...) return select('#', ...) end))",
      // Patterns longer than the room on the C stack, matching and malformed.
      R"((string.rep('a', 100)):gsub(string.rep('a', 99) .. '(a)', '%1'))",
      R"((string.rep('ab', 1000)):gsub(string.rep('[ab]', 2000), 'x'))",
      R"(('a'):gsub(string.rep('x?', 50) .. 'a[', ''))",
      // Errors of the pattern, reported only where the matcher gets to them.
      R"(('b'):gsub('x?%', ''))",
      R"(('b'):gsub('x*[', ''))",
      R"(('b'):gsub('(x?)%2', ''))",
      R"(('aab'):gsub('a*[', ''))",
      R"(('ab'):gsub('a-%', ''))",
      R"(('a'):gsub('[a\0]', ''))",
      R"(('a'):gsub('a%\0', ''))",
      R"(('a'):gsub('[%', ''))",
      R"(('a'):gsub('[]', ''))",
      R"(('a'):gsub('[^]', ''))",
      R"(('a'):gsub('%ba', ''))",
      R"(('a'):gsub('%f[a', ''))",
      R"(('a'):gsub('())', ''))",
      R"(('a'):gsub('%0', ''))",
      R"(('aa'):gsub('(a%1)', ''))",
      R"(('a'):gsub('a(', '%0'))",
      R"(('a'):gsub('a(', '%1'))",
      R"(('a'):gsub('(a', function() end))",
      R"(('a'):gsub('(a', {}))",
      R"(('a'):gsub('a(', ''))",
      R"(('b'):gsub('a(', ''))",
      R"(('a'):gsub('a)', ''))",
      R"(('a'):gsub('a%', ''))",
      R"(('a'):gsub('a[', ''))",
      R"(('a'):gsub('%f', ''))",
      R"(('a'):gsub('%b', ''))",
      R"(('aa'):gsub('(a)%2', ''))",
      R"(('a'):gsub(string.rep('(', 33) .. 'a' .. string.rep(')', 33), ''))",
      R"(('b'):gsub(string.rep('(', 33) .. 'a' .. string.rep(')', 33), ''))",
      R"(('a'):gsub(string.rep('(', 32) .. 'a' .. string.rep(')', 32), '%1'))",
      // Sets with ']' first, '-' at an edge, a class as a range's end, high bytes
      // in a reversed range, and the zero byte's class.
      R"(('a]b^'):gsub('[^]]', 'x'))",
      R"(('a-b]'):gsub('[]-a]', 'x'))",
      R"(('a-b'):gsub('[a-]', 'x'))",
      R"(('a-bz'):gsub('[%a-z]', 'x'))",
      R"(('b%'):gsub('[a-%%]', '_'))",
      R"(('\200\201\255a'):gsub('[\255-\200]', 'x'))",
      R"(('a\0b'):gsub('%z', 'Z'))",
      R"(('a\0b'):gsub('[^%z]', 'Y'))",
      R"(('\0a\0b'):gsub('%f[%Z]', '|'))",
      // '^' and '$' inside the pattern, repetition bytes with nothing to repeat, and
      // an anchor in front of a pattern that is otherwise plain.
      R"(('a^'):gsub('a(^)', '%1'))",
      R"(('a$b'):gsub('(a$)b', '%1'))",
      R"(('*a+a'):gsub('*a', 'x'))",
      R"(('+a'):gsub('(+)', '%1'))",
      R"(('?a'):gsub('(?)', '%1'))",
      R"(('xabc abc'):gsub('^abc', 'y'))",
      // Replacement escapes without captures, and positions as captures.
      R"(('abc'):gsub('b', '%0%1'))",
      R"(('abc'):gsub('b', '%9'))",
      R"(('abc'):gsub('()b()', '%2%1'))",
      // Limits out of an int's range, and answers that are numbers.
      R"(('aaa'):gsub('a', 'b', 1e300))",
      R"(('aaa'):gsub('a', 'b', 0/0))",
      R"(('aaa'):gsub('a', 'b', -1/0))",
      R"(('aaa'):gsub('a', 'b', 2^32 + 1))",
      R"(('aaa'):gsub('a', 'b', 2^31))",
      R"(('abc'):gsub('%w', function() return 1e100 end))",
      R"(('abc'):gsub('%w', {a = 1, b = 2.25, c = -0}))",
      // Nesting through replacement functions: the library's C-call limit, and inner
      // calls that fail half-way while the outer one's result grows.
      R"((function() local function f(d) if d == 0 then return 'x' end return (('a'):gsub('a', function() return f(d - 1) end)) end return f(250) end)())",
      R"((function() local function f(d) if d == 0 then error('deep') end return (('ab'):gsub('a', function() local ok, e = pcall(f, d - 1) return tostring(ok) .. (d % 7 == 0 and e or '') end)) end return f(40), (('xyz'):gsub('%a', '<%0>')) end)())",
      // Scripts that reach the call's slots through the debug library: clearing a slot
      // past the arguments and collecting, reading it, and changing the replacement
      // (slot 3), which the library reads again at every match, from a function and
      // from a table's __index.
      R"(('xa'):gsub('a', function() debug.setlocal(2, 4, nil) collectgarbage() return 'Y' end))",
      R"(string.gsub(('b'):rep(2000), ('%a'):rep(1000), function() debug.setlocal(2, 4, nil) collectgarbage() return 'Z' end))",
      R"(string.gsub(('ab'):rep(800), '%a', function() debug.setlocal(2, 4, nil) debug.setlocal(2, 5, nil) collectgarbage() return 'ZZ' end))",
      R"(string.gsub('abc', '%w', function() debug.setlocal(2, 3, '<%0>') return 'X' end))",
      R"(string.gsub('abc', '()%w', function() debug.setlocal(2, 3, '%1') return 'X' end))",
      R"(string.gsub('a b c', '%w', function() debug.setlocal(2, 3, 12) return 'X' end))",
      R"(string.gsub('abc', '%w', function() debug.setlocal(2, 3, {b = 'B', c = false}) return 'X' end))",
      R"(string.gsub('abc', '%w', function() debug.setlocal(2, 3, string.upper) return 'X' end))",
      R"(string.gsub('abc', '%w', setmetatable({}, {__index = function() debug.setlocal(2, 3, function(x) return x .. x end) return 'T' end})))",
      R"(string.gsub('abc', '%w', function() debug.setlocal(2, 3, true) return 'X' end))",
      R"(string.gsub('ab', '%w', function() debug.setlocal(2, 3, nil) return 'X' end))",
      R"(string.gsub('ab', '%w', function() debug.setlocal(2, 3, false) return 'X' end))",
      R"(string.gsub('abc', '%w', function() local n, v = debug.getlocal(2, 4) return tostring(n) .. tostring(v) end))",
      R"(string.gsub('abc', '%w', function() local n, v = debug.getlocal(2, 4) return tostring(n) .. tostring(v) end, 2))",
      R"(string.gsub('abc', '%w', setmetatable({}, {__index = function() local n, v = debug.getlocal(2, 5) return tostring(n) .. tostring(v) end})))",
      R"((function() local u = debug.getinfo(string.gsub, 'u') return u.nups, debug.getupvalue(string.gsub, 1), debug.getfenv(string.gsub) == _G end)())",
      // A gsub with the same pattern inside a replacement function, short and long.
      R"(('a,b;c,d'):gsub('(%a),', function(x) return (('q,r,'):gsub('(%a),', '%1')) .. x end))",
      R"((function() local p = ('[%a,]?'):rep(150) .. ',' return (('ab,cd,'):gsub(p, function(m) return '<' .. (m:gsub(p, '.')) .. '>' end)) end)())",
      // More patterns than are kept at once, and each of them again.
      R"((function() local out = {} for round = 1, 2 do for i = 1, 80 do out[#out + 1] = (('a1b22c333'):gsub('%d' .. ('%d?'):rep(i % 7) .. ('.?'):rep(i), '<%0>')) end end return table.concat(out, ',') end)())",
      // Patterns too long to be compiled whole before matching: long runs of literal
      // bytes, of classes and of optional items, matching and failing far into them,
      // with their errors where matching reaches them.
      R"(string.gsub(('<td>x</td>'):rep(60) .. '!', ('<td>x</td>'):rep(60) .. '(.)', '%1'))",
      R"(string.gsub(('<td>x</td>'):rep(60) .. '!', ('<td>x</td>'):rep(59) .. '<td>y', '-'))",
      R"(string.gsub(('ab1'):rep(100), ('%a%a%d'):rep(99) .. '(%a+)(%d)', '[%1%2]'))",
      R"(string.gsub(('ab1'):rep(100), ('[ab][%a]%d'):rep(50), '-'))",
      R"(string.gsub(('ab1'):rep(100), ('.'):rep(299) .. '$', '-'))",
      R"(string.gsub('abcabc', ('x?'):rep(400), '-'))",
      R"(string.gsub('aaaab', ('a?'):rep(400) .. 'b', '-'))",
      R"(string.gsub('aaaab aab', ('a*'):rep(300) .. '(b)', '%1%1'))",
      R"(string.gsub('<a><b>', ('(<(%a)>)'):rep(2) .. ('%s*'):rep(300), '%2%4'))",
      R"(string.gsub('x y', ('%s?'):rep(200) .. '()%a', '%1'))",
      R"(string.gsub('ab', ('a?'):rep(200) .. '[', ''))",
      R"(string.gsub('ab', 'c' .. ('a?'):rep(200) .. '[', ''))",
      R"(string.gsub('ab', ('a?'):rep(200) .. '%', ''))",
      R"(string.gsub('ab', ('(a?)'):rep(40), ''))",
      R"(string.gsub('aaa', ('a'):rep(300) .. '%1', ''))",
      // Argument errors, in the library's order and with the callee's name.
      R"(string.gsub(nil, 'a', 'b'))",
      R"(string.gsub('a', nil, 'b'))",
      R"(string.gsub('a', 'a'))",
      R"(string.gsub('a', 'a', true, {}))",
      R"(string.gsub('a', 'a', 'b', {}))",
      R"(('a'):gsub())",
      R"((function() local g = string.gsub; return g('a', {}) end)())",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    expectSameAsLibrary(call);
  }
}

TEST_F(StringGsubTest, PageSizedSubjects) {
  // Spans between matches larger than the library's buffer, many matches, results
  // that outgrow the room made for them, and replacements of every kind.
  const std::string page = R"(string.rep('<tr><td><a href="item.php?id=1">item</a></td></tr>\n', 4000))";
  const std::string calls[] = {
      // The first call's small block is kept for the next one, which needs more room.
      "string.gsub('a', 'a', 'b')",
      "string.gsub(string.rep('x', 100000) .. '</a>', '</a>', '%0%0')",
      "string.gsub(" + page + ", '</a>', '</a> <a class=\"x\" href=\"/x\">[+]</a>')",
      "string.gsub(" + page + ", '(<body[^>]*>)', '%1N', 1)",
      "string.gsub(" + page + ", '<td>(.-)</td>', '<td>[%1]</td>')",
      "string.gsub(" + page + ", 'id=(%d)', function(d) return 'id=' .. d * 2 end)",
      // Results several times the subject's size.
      "string.gsub(string.rep('ab', 30000), 'a', '<%0%0%0>')",
      "string.gsub(string.rep('ab', 30000), '(b)', function(b) return b:rep(9) end)",
      "string.gsub('a-a', 'a', string.rep('x', 100000))",
      "string.gsub('a-a', '%a', function() return string.rep('y', 100000) end)",
      // Repetitions over the whole of a long subject, which must not deepen the stack.
      "string.gsub(string.rep('a', 300000), 'a*', '-')",
      "string.gsub(string.rep('ab', 100000) .. 'c', '(.-)c', '%1')",
      "string.gsub(string.rep('<b>', 50000), '<(.*)>', '%1')",
      "string.gsub(string.rep('x', 3000), 'x-y', '')",
      // A long pattern without magic bytes, and one with a magic byte at its very end.
      "string.gsub(string.rep('<td>x</td>', 1000) .. '!', string.rep('<td>x</td>', 999), 'y')",
      "string.gsub(string.rep('<td>x</td>', 1000), string.rep('<td>x</td>', 99) .. '(', 'y')",
  };
  for (const std::string& call : calls) {
    SCOPED_TRACE(call);
    expectSameAsLibrary(call);
  }
}

TEST_F(StringGsubTest, RandomCallsGiveTheLibrarysOutcome) {
  // The same pseudo-random calls, built from bytes and pattern items that meet each
  // other's edge cases, in both states. Each call gives one line, "call\toutcome",
  // with every byte outside printable ASCII escaped, so that each differing call is
  // reported on its own.
  const std::string code = std::string(kShow) + R"(
local seed = 20261227
local function below(n)  -- the generator's high bits: its low ones repeat quickly
  seed = (seed * 1103515245 + 12345) % 2147483648
  return math.floor(seed / 65536) % n
end
local function pick(list) return list[below(#list) + 1] end
local function escape(text)
  return (text:gsub('[^ -~]', function(c) return string.format('\\%03d', c:byte()) end))
end
local replacements = {'x', '%0', '%1', '%%', '%2', '', 'y%1z', '%', 7,
                      function(m, c) return (c or m) .. '!' end,
                      function() return nil end, {a = 'A', b = false}}
local function_names = {[replacements[10]] = 'append', [replacements[11]] = 'nil'}
local function describe(v)
  if type(v) == 'string' then return string.format('%q', v) end
  if type(v) == 'function' then return 'function#' .. (function_names[v] or '?') end
  if type(v) == 'table' then return '{a="A", b=false}' end
  return tostring(v)
end
local bytes = {'a', 'b', 'a', '<', '>', '/', '(', ')', '%', ' ', '\0', '.', '[', ']', '^', '$',
               'A', '1', '\200', '\255', '-'}
local items = {'a', 'b', '<', '/', 'a>', '</a>', '.', '%a', '%s', '%%', '[ab]', '[^a]', '[a-',
               'a*', 'b+', 'a-', 'a?', '.-', '.*', '(.-)', '(a)', '(', ')', '()', '%1', '%2',
               '%b<>', '%baa', '%b', '%f[a]', '%f[%w]', '%f[^%z]', '%f', '$', '^', '%', '[',
               ']', '\0', '%W', '%z', '[%a-z]', '[\200-\255]', '[^<]*', '%d+', '[]a]', 'x?'}
local limits = {false, false, 0, 1, 2, -1}  -- false: no limit
local out = {}
for i = 1, 6000 do
  local s = {}
  for j = 1, below(13) do s[j] = pick(bytes) end
  local p = {}
  for j = 1, below(4) + 1 do p[j] = pick(items) end
  local subject, pattern, replacement = table.concat(s), table.concat(p), pick(replacements)
  local limit = pick(limits)
  if limit == false then limit = nil end
  out[i] = escape(string.format('gsub(%s, %s, %s, %s)', describe(subject), describe(pattern),
                                describe(replacement), tostring(limit))) .. '\t' ..
           escape(show(pcall(string.gsub, subject, pattern, replacement, limit)))
end
return table.concat(out, '\n')
)";
  const std::string expected = runInLibrary(code);
  ASSERT_EQ(expected.rfind("error: ", 0), std::string::npos) << expected;
  // A useful mix: both successes and pattern errors occur.
  ASSERT_NE(expected.find("true 2"), std::string::npos);
  ASSERT_NE(expected.find("malformed pattern"), std::string::npos);
  expectLines(expected, code);
}

TEST_F(StringGsubTest, RandomLongPatternsGiveTheLibrarysOutcome) {
  // Pseudo-random patterns longer than those compiled whole before matching: random
  // items around a long middle of optional items that never match, of literal bytes
  // that the subject holds half of the time, or of sets that every byte matches.
  const std::string code = std::string(kShow) + R"(
local seed = 20270131
local function below(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return math.floor(seed / 65536) % n
end
local function pick(list) return list[below(#list) + 1] end
local function escape(text)
  return (text:gsub('[^ -~]', function(c) return string.format('\\%03d', c:byte()) end))
end
local replacements = {'x', '%0', '%1', '%2', '<%1>', function(m, c) return (c or m) .. '!' end}
local bytes = {'a', 'b', 'a', '<', '>', '/', '(', ')', '%', ' ', '\0', '.', '[', ']', '^', '$',
               'A', '1', '\200', '\255', '-'}
local items = {'a', 'b', '<', '/', 'a>', '.', '%a', '%s', '[ab]', '[^a]', '[a-', 'a*', 'b+',
               'a-', 'a?', '.-', '.*', '(.-)', '(a)', '(', ')', '()', '%1', '%b<>', '%f[%w]',
               '$', '^', '%', '[', '%W', '%z', '[\200-\255]', '[^<]*', '%d+', 'x?'}
local literal = ('<td>ab</td>'):rep(30)
local out = {}
for i = 1, 3000 do
  local s = {}
  for j = 1, below(40) do s[j] = pick(bytes) end
  local head, tail = {}, {}
  for j = 1, below(3) + 1 do head[j] = pick(items) end
  for j = 1, below(3) do tail[j] = pick(items) end
  local middle, mode = '', below(3)
  if mode == 0 then
    middle = ('Q?'):rep(100 + below(60))
  elseif mode == 1 then
    middle = literal
    if below(2) == 0 then table.insert(s, below(#s + 1) + 1, literal) end
  else
    middle = ('[%w%p%s%z\128-\255]'):rep(20 + below(8))
  end
  local subject = table.concat(s)
  local pattern = table.concat(head) .. middle .. table.concat(tail)
  local which = below(#replacements) + 1
  out[i] = escape(string.format('gsub(%q, %q, #%d)', subject, pattern, which)) .. '\t' ..
           escape(show(pcall(string.gsub, subject, pattern, replacements[which])))
end
return table.concat(out, '\n')
)";
  expectSameLines(code);
}

TEST_F(StringGsubTest, KeepsItsArgumentsWhenAScriptClearsTheirSlots) {
  // The subject and the pattern of each call are made for it, so that the call's slots
  // hold the only references to them, which the replacement function clears before it
  // collects. The library itself goes on with freed memory here, so what each call
  // must give is written out.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"string.gsub(('x'):rep(3000), string.char(91, 120, 93), function() "
       "debug.setlocal(2, 1, nil) debug.setlocal(2, 2, nil) collectgarbage() return 'y' end)",
       "('y'):rep(3000), 3000"},
      {"string.gsub(('ab'):rep(600), ('[ab]'):rep(300) .. 'b?', function() "
       "debug.setlocal(2, 1, 0) debug.setlocal(2, 2, 0) collectgarbage() return '-' end)",
       "'----', 4"},
      // The replacement text in use, while the result outgrows its first room.
      {"string.gsub(('ab'):rep(2000), 'a', function() "
       "debug.setlocal(2, 3, ('<%0>'):rep(50)) collectgarbage() return 'X' end)",
       "'Xb' .. (('<a>'):rep(50) .. 'b'):rep(1999), 2000"},
      // What the call keeps, which debug.getregistry shows: a thread that no script can
      // resume, whose place in the registry a script can take or clear while the call runs.
      {"string.gsub(('ab'):rep(500), '%a', function(c) "
       "for _, v in pairs(debug.getregistry()) do "
       "if type(v) == 'thread' then coroutine.resume(v, 'x') end end "
       "collectgarbage() return c:upper() end)",
       "('AB'):rep(500), 1000"},
      {"(function() local registry = debug.getregistry() "
       "for k, v in pairs(registry) do "
       "if type(v) == 'thread' then registry[k] = coroutine.create(function() end) end end "
       "return string.gsub('hello', 'l', '%0%0') end)()",
       "'hellllo', 2"},
      {"string.gsub(('x'):rep(3000), string.char(91, 120, 93), function() "
       "local registry = debug.getregistry() "
       "for k, v in pairs(registry) do if type(v) == 'thread' then registry[k] = nil end end "
       "debug.setlocal(2, 1, nil) debug.setlocal(2, 2, nil) collectgarbage() return 'y' end)",
       "('y'):rep(3000), 3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string got = run(std::string(kShow) + "return show(pcall(function() return " +
                                c.call + " end))");
    EXPECT_EQ(got, run(std::string(kShow) + "return show(true, " + c.expected + ")"));
  }
}

// An allocator that refuses to hold more than `cap` bytes at once.
struct CappedMemory {
  size_t cap;
  size_t used = 0;
};

void* allocateCapped(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* memory = static_cast<CappedMemory*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    memory->used -= osize;
    return nullptr;
  }
  if (nsize > osize && memory->used - osize + nsize > memory->cap) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (p != nullptr) memory->used = memory->used - osize + nsize;
  return p;
}

TEST(StringGsubMemoryTest, TwoMegabytePatternsWorkUnder256Megabytes) {
  // Under the same cap as the library's state, which needs no memory for the pattern.
  const std::string code = R"(
local classes = ('%a'):rep(1000000)
local optional = ('x?'):rep(1000000)
local r1, n1 = string.gsub(('b'):rep(1000000), classes, '-')
local r2, n2 = string.gsub('abc', optional, '-')
local r3, n3 = string.gsub(('b'):rep(1000) .. '1', classes, '-')
return table.concat({r1, n1, r2, n2, #r3, n3}, ' ')
)";
  std::string outcomes[2];
  for (bool program : {false, true}) {
    CappedMemory memory{256u << 20};
    lua_State* L = lua_newstate(allocateCapped, &memory);
    openBareState(L, program);
    outcomes[program] = lua_testing::runInState(L, code);
    lua_close(L);
  }
  EXPECT_EQ(outcomes[0], "- 1 -a-b-c- 4 1001 0");
  EXPECT_EQ(outcomes[1], outcomes[0]);
}

// An allocator that, once armed, refuses the n-th request for more memory and those after.
struct FailingMemory {
  long countdown = -1;  // requests still granted; -1: not armed
  int failures = 0;
};

void* allocateFailing(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* memory = static_cast<FailingMemory*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (nsize > osize && memory->countdown >= 0) {
    if (memory->countdown == 0) {
      memory->failures++;
      return nullptr;
    }
    memory->countdown--;
  }
  return std::realloc(ptr, nsize);
}

TEST(StringGsubMemoryTest, EachFailedAllocationFailsTheCallAlone) {
  // The n-th allocation of the call fails, for every n, in a new state and in one that
  // made the call once before: the call gives its result or "not enough memory", and
  // the state goes on working.
  const char* calls[] = {
      // Calls inside replacement functions, each with its record; a result that grows
      // while replacement functions run; a long pattern's code; a cached pattern.
      "local function f(d) if d == 0 then return 'x' end "
      "return (('ab'):gsub('a', function() return f(d - 1) end)) end return f(30)",
      "return (string.gsub(('ab'):rep(700), '%a', "
      "function(c) return c == 'b' and c or c:rep(3) end))",
      "return (string.gsub(('ab'):rep(300), ('[ab]'):rep(300) .. 'x?', '-'))",
      "return (string.gsub(('k=v '):rep(300), '(%w+)=(%w+)', {k = 'K'}))",
      // More patterns than the cache keeps.
      "local t = {} for i = 1, 70 do t[i] = string.gsub('a1b2', '%d' .. ('x?'):rep(i), '#') end "
      "return table.concat(t)",
  };
  const std::string after =
      "return (string.gsub(('ab'):rep(2000), '%a', function(c) return c .. c end)):len()";
  for (const char* call : calls) {
    for (bool warm : {false, true}) {
      SCOPED_TRACE(std::string(call) + (warm ? ", made once before" : ""));
      std::string expected;
      for (long n = 0;; n++) {
        FailingMemory memory;
        lua_State* L = openBareState(lua_newstate(allocateFailing, &memory), true);
        ASSERT_EQ(luaL_loadstring(L, call), 0);
        if (warm) {
          lua_pushvalue(L, -1);
          ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
        }
        if (n == 0) {
          lua_pushvalue(L, -1);
          ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
          expected = lua_tostring(L, -1);
          lua_pop(L, 1);
        }
        memory.countdown = n;
        const int status = lua_pcall(L, 0, 1, 0);
        memory.countdown = -1;
        const char* text = lua_tostring(L, -1);
        const std::string got = text != nullptr ? text : "(no text)";
        lua_pop(L, 1);
        if (memory.failures == 0) {
          EXPECT_EQ(status, 0);
          EXPECT_EQ(got, expected);
          lua_close(L);
          break;
        }
        EXPECT_EQ(got, status == 0 ? expected : "not enough memory") << "allocation " << n;
        EXPECT_EQ(lua_testing::runInState(L, after), "8000") << "allocation " << n;
        lua_close(L);
      }
    }
  }
}

// An allocator that makes the block of a string of 2 GB or more from the same megabyte
// mapped again and again after a first megabyte of its own, which holds the string's
// header: such a string takes its length in addresses, but almost no memory, so that
// a test can make one wherever it runs, beside other tests and under ASan.
struct AliasedMemory {
  static constexpr size_t kPart = 1u << 20;
  void* block = nullptr;
  size_t size = 0;
};

void* mapAliased(AliasedMemory* memory, size_t nsize) {
  const size_t part = AliasedMemory::kPart;
  const size_t size = (nsize + part - 1) / part * part;
  char* block = static_cast<char*>(
      mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (block == MAP_FAILED) return nullptr;
  int fd = memfd_create("aliased", 0);
  bool mapped = fd >= 0 && ftruncate(fd, part) == 0 &&
                mmap(block, part, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0) != MAP_FAILED;
  for (size_t at = part; mapped && at < size; at += part) {
    mapped = mmap(block + at, part, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, fd, 0) !=
             MAP_FAILED;
  }
  if (fd >= 0) close(fd);
  if (!mapped) {
    munmap(block, size);
    return nullptr;
  }
  memory->block = block;
  memory->size = size;
  return block;
}

void* allocateAliased(void* ud, void* ptr, size_t, size_t nsize) {
  auto* memory = static_cast<AliasedMemory*>(ud);
  if (ptr != nullptr && ptr == memory->block) {
    // Lua only ever frees a string's block.
    munmap(memory->block, memory->size);
    memory->block = nullptr;
    return nullptr;
  }
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (nsize >= (1u << 31) && memory->block == nullptr) return mapAliased(memory, nsize);
  return std::realloc(ptr, nsize);
}

TEST(StringGsubLimitTest, SubjectOfTwoToThe31MinusOneBytes) {
  // The default limit is one more than the subject's length, made an int as the
  // library makes it: here 2^31, which gives no replacement at all, as a limit of 2^31
  // does in the table above (running the library on such a subject shows the same, in
  // 30 s and 10 GB). ThreadSanitizer would shadow each byte of the subject's copy, in
  // four times its length of memory.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a 2 GB subject is too large under ThreadSanitizer";
#endif
  const size_t length = 2147483647u;
  // Zero bytes from pages never written, which take no memory either.
  void* zeros =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  AliasedMemory memory;
  lua_State* L = openBareState(lua_newstate(allocateAliased, &memory), true);
  lua_pushlstring(L, static_cast<const char*>(zeros), length);
  munmap(zeros, length);
  ASSERT_NE(memory.block, nullptr);
  lua_setglobal(L, "subject");
  EXPECT_EQ(lua_testing::runInState(L, "local r, n = string.gsub(subject, '%z', 'x') "
                     "return tostring(rawequal(r, subject)) .. ' ' .. n"),
            "true 0");
  lua_close(L);
  EXPECT_EQ(memory.block, nullptr);
}

}  // namespace
}  // namespace brassvane::scripting
