#include "bridge/parselog_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/instance_setup.h"
#include "core/database.h"
#include "core/md5.h"
#include "scripting/stop_hook.h"
#include "state/database_writer.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::bridge {
namespace {

// Rows of a small run log: 1 with queries on both URLs and stored parameters,
// 2 without either, 5 (after a gap) whose requested URL is no URI reference.
void writePageloads(const std::string& path, bool with_rows) {
  Database db(path);
  runDbCommand(db, state::kPageloadsTableSql, {});
  if (!with_rows) return;
  const std::string insert =
      "INSERT INTO pageloads(idx, time, statusbefore, statusafter, statebefore, sessionid, "
      "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, 't', '{}', ?, ?, 's', ?, ?, ?, "
      "?);";
  runDbCommand(db, insert,
               {"1", "{\"turns\":5,\"big\":1e400,\"small\":-1e999}", "{\"a\":1,\"b\":[1,null,\"x\"],\"c\":null}",
                "/fight.php?action=attack&x=query&both=requested",
                "[(\"x\",\"stored\"),(\"p\",\"q r\")]",
                "http://www.qelmarch.com/fight.php?ret=2&both=retrieved", "<html>fight</html>"});
  runDbCommand(db, insert,
               {"2", std::nullopt, "not json", "/main.php", std::nullopt, "/main.php", "main"});
  runDbCommand(db, insert,
               {"5", std::nullopt, "[]", "has space", "not a list", "/x.php", "odd"});
}

class ParselogTest : public ::testing::Test {
 protected:
  ParselogTest() {
    // Relative paths work here because the members, including the change of directory, are
    // initialised before the constructor body runs.
    std::filesystem::create_directories("scripts");
    std::filesystem::create_directories("cache/data");
    writePageloads("log.sqlite3", true);
    writePageloads("empty.sqlite3", false);
  }

  static void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // script run reads it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Runs the script over the log; the database must close cleanly afterwards,
  // whatever the script did with failures it caught.
  ParselogResult run(const std::string& script, const std::string& log = "log.sqlite3") {
    writeFile(kParselogScript, script);
    Database db(log, Database::Mode::kReadOnly);
    testing::CapturedStdout captured;
    ParselogResult result;
    try {
      result = runParselogScript(db);
    } catch (...) {
      // The lines are saved before the exception goes on, so a test that expects a throw can still
      // look at the console.
      console_ = captured.lines();
      EXPECT_NO_THROW(db.close());
      throw;
    }
    console_ = captured.lines();
    EXPECT_NO_THROW(db.close());
    return result;
  }

  bool consoleHas(const std::string& line) const {
    return std::find(console_.begin(), console_.end(), line) != console_.end();
  }
  bool consoleHasPrefix(const std::string& prefix) const {
    return std::any_of(console_.begin(), console_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // dir_ has to come before cd_, which takes its path; in destruction cd_ then goes first, while
  // the directory still exists.
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cd_{dir_.path()};
  std::vector<std::string> console_;
};

// With several results only the last counts: "return {1}, {two = 2}" gives {"two":2}, and the
// console reports its 9 bytes. An empty Lua table could be a list or an object and comes out as a
// list.
TEST_F(ParselogTest, TheLastReturnedValueIsTheJsonText) {
  struct Case {
    const char* script;
    std::string json;
  } cases[] = {
      {"return {list = {1, 2.5, true, 'a\\0b'}}", "{\"list\":[1,2.5,true,\"a\\u0000b\"]}"},
      {"return {1}, {two = 2}", "{\"two\":2}"},
      {"return nil", "null"},
      {"return {}", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ParselogResult result = run(c.script);
    EXPECT_EQ(result.json, c.json);
    EXPECT_TRUE(consoleHas("json length: " + std::to_string(result.json.size())));
    EXPECT_FALSE(result.logInfo);
  }
}

TEST_F(ParselogTest, NothingReturnedHasNoJsonForm) {
  try {
    // Without a result, the value taken for conversion is a function, which has no JSON form. The
    // failure reaches the caller as a C++ exception, unlike the Lua errors in the next test.
    run("local x = 1");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "user error (Unhandled type for lua_to_jsvalue: TFUNCTION)");
  }
  // The length line belongs to a finished conversion, so it must be missing here.
  EXPECT_FALSE(consoleHasPrefix("json length: "));
}

TEST_F(ParselogTest, FailuresAreReportedAndKeepTheRecordedLogInfo) {
  struct Case {
    const char* name;
    std::string script;
    std::string error_line;
    bool log_info;
    bool stopping = false;  // Run once the program has begun to stop.
  } cases[] = {
      {"error with a message", "set_log_info(7, 'Tester', 3, 'key')\nerror('boom')",
       "lua error: [string \"set_log_info(7, 'Tester', 3, 'key')...\"]:2: boom", true},
      {"syntax error", "return {", "lua error: attempt to call a string value", false},
      {"error with a table", "error({})", "lua error: (error object is a table value)", false},
      {"loop ended by the stop", "set_log_info(7, 'Tester', 3, 'key')\nwhile true do end",
       "lua error: [string \"set_log_info(7, 'Tester', 3, 'key')...\"]:2: Brassvane is shutting "
       "down.",
       true, true},
      {"host failure not caught", "get_line_text(1, 'nosuchcolumn')",
       "lua error: user error (get_line_text: pageloads has no column \"nosuchcolumn\")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopping) stop_lua_code();
    ParselogResult result = run(c.script);
    allow_lua_code();
    EXPECT_EQ(result.json, "");
    // The traceback runs over several lines, so the four start at "lua error!".
    auto start = std::find(console_.begin(), console_.end(), "lua error!");
    ASSERT_GE(console_.end() - start, 4);
    size_t first = start - console_.begin();
    EXPECT_EQ(console_[first + 1], "lua error, top = 2");
    EXPECT_EQ(console_[first + 2], c.error_line);
    EXPECT_EQ(console_[first + 3].rfind("traceback: ", 0), 0u) << console_[first + 3];
    EXPECT_FALSE(consoleHasPrefix("json length: "));
    EXPECT_EQ(result.logInfo.has_value(), c.log_info);
  }
  // A failing host function's own line comes first.
  EXPECT_EQ(console_.front(),
            "lua.nv error in get_line_text: user error (get_line_text: pageloads has no column "
            "\"nosuchcolumn\")");
}

TEST_F(ParselogTest, AMissingScriptFailsBeforeAnyLuaState) {
  // The run helper is not used because it would write the script file.
  Database db("log.sqlite3", Database::Mode::kReadOnly);
  testing::CapturedStdout captured;
  EXPECT_THROW(runParselogScript(db), ScriptFileError);
  EXPECT_EQ(captured.text(), "");
}

TEST_F(ParselogTest, SetLogInfoKeepsTheLastGoodCallAndOnlyTheKeysDigest) {
  // The second call shows that '12' and 4.0 are accepted as the integers 12 and 4. The third lacks
  // its key argument and fails, so pcall gives false and the values of the second call stay.
  ParselogResult result = run(
      "set_log_info(1, 'First', 1, 'k1')\n"
      "set_log_info('12', 'Second', 4.0, 'secret')\n"
      "local ok = pcall(set_log_info, 99, 'Third', 9)\n"
      "return {ok}");
  EXPECT_EQ(result.json, "[false]");
  ASSERT_TRUE(result.logInfo);
  EXPECT_EQ(*result.logInfo, (LogInfo{12, "Second", 4, md5HexString("secret")}));
  EXPECT_TRUE(consoleHasPrefix("lua.nv error in set_log_info: "));
}

TEST_F(ParselogTest, TheLogReadingFunctions) {
  writeFile("cache/data/items",
            "[[(\"id\",\"17\"),(\"name\",\"spoon\")],[(\"id\",\"18\"),(\"name\",\"fork\")],"
            "[(\"name\",\"spork\"),(\"id\",\"17\")]]");
  // Sorted "key=value" texts of a table, so results do not depend on table order.
  const std::string prelude =
      "local function sorted(t)\n"
      "  if type(t) ~= 'table' then return {type(t)} end\n"
      "  local out = {}\n"
      "  for k, v in pairs(t) do out[#out + 1] = tostring(k) .. '=' .. tostring(v) end\n"
      "  table.sort(out)\n"
      "  return out\n"
      "end\n"
      "local function fails(f, ...) local ok, e = pcall(f, ...); return not ok and e end\n";
  struct Case {
    const char* name;
    std::string body;  // returns the value whose JSON is compared
    std::string json;
    const char* log = "log.sqlite3";
  } cases[] = {
      {"log lines in idx order", "return get_log_lines()", "[1,2,5]"},
      {"no rows", "return get_log_lines()", "[]", "empty.sqlite3"},
      {"text of a column",
       "return {get_line_text(1, 'pagetext'), get_line_text('2', 'requestedurl')}",
       "[\"<html>fight</html>\",\"/main.php\"]"},
      {"no such row", "return {get_line_text(99, 'pagetext') == nil}", "[true]"},
      {"NULL column fails", "return {fails(get_line_text, 2, 'parameters') ~= false}", "[true]"},
      {"integer column fails", "return {fails(get_line_text, 1, 'idx') ~= false}", "[true]"},
      {"missing column name",
       "return {fails(get_line_text, 1)}",
       "[\"user error (get_line_text: argument 2 (column name) must be a string)\"]"},
      {"only pageloads columns",
       "return {fails(get_line_text, 1, 'pagetext FROM pageloads; --')}",
       "[\"user error (get_line_text: pageloads has no column \\\"pagetext FROM pageloads; "
       "--\\\")\"]"},
      {"idx is bound, never spliced",
       "return {fails(get_line_text, '1 OR 1', 'pagetext')}",
       "[\"user error (get_line_text: argument 1 (idx) must be an integer)\"]"},
      {"json of a column",
       "local t = get_line_json(1, 'statebefore'); return {t.a, t.b[1], t.b[2] == nil, t.b[3], "
       "t.c == nil}",
       "[1,1,true,\"x\",true]"},
      {"json of an empty array", "return {get_line_json(5, 'statebefore')}", "[[]]"},
      {"json not json", "return {fails(get_line_json, 2, 'statebefore') ~= false}", "[true]"},
      {"json no such row", "return {get_line_json(99, 'statebefore') == nil}", "[true]"},
      {"json beyond the double range",
       "local t = get_line_json(1, 'statusafter'); return {t.turns, t.big == math.huge, "
       "t.small == -math.huge}",
       "[5,true,true]"},
      // Column names in any letter case, as SQLite takes them.
      {"column names in any case",
       "return {get_line_text(1, 'PageText'), get_line_text(1, 'PAGETEXT'), "
       "get_line_json(1, 'StateBefore').a, get_line_text(99, 'RequestedURL') == nil}",
       "[\"<html>fight</html>\",\"<html>fight</html>\",1,true]"},
      {"a column name in another case that is no column",
       "return {fails(get_line_json, 1, 'StateBeforeX')}",
       "[\"user error (get_line_json: pageloads has no column \\\"StateBeforeX\\\")\"]"},
      {"all parameters, stored last",
       "return sorted(get_line_allparams(1))",
       "[\"action=attack\",\"both=retrieved\",\"p=q r\",\"ret=2\",\"x=stored\"]"},
      {"no parameters", "return sorted(get_line_allparams(2))", "[]"},
      {"all parameters no such row", "return sorted(get_line_allparams(99))", "[\"nil\"]"},
      {"all parameters URL no URI", "return {fails(get_line_allparams, 5) ~= false}", "[true]"},
      {"url paths",
       "return {get_url_path('/fight.php?x=1'), get_url_path('http://h:8/a/b.php?q#f'), "
       "get_url_path('http://h'), get_url_path() == nil, get_url_path('has space') == nil, "
       "get_url_path({}) == nil}",
       "[\"/fight.php\",\"/a/b.php\",\"\",true,true,true]"},
      {"items by id, the later duplicate wins",
       "return {sorted(get_item_data_by_id(17)), sorted(get_item_data_by_id('18')), "
       "get_item_data_by_id(99) == nil, get_item_data_by_id('abc') == nil, "
       "get_item_data_by_id() == nil}",
       "[[\"id=17\",\"name=spork\"],[\"id=18\",\"name=fork\"],true,true,true]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParselogResult result = run(prelude + c.body, c.log);
    EXPECT_EQ(result.json, c.json);
    for (const std::string& line : console_) {
      if (line.rfind("lua error", 0) == 0) ADD_FAILURE() << line;
    }
  }
}

TEST_F(ParselogTest, AnItemFileThatCannotBeUsedFailsEveryLookup) {
  const char* script =
      "local a = {pcall(get_item_data_by_id, 1)}\n"
      "local b = {pcall(get_item_data_by_id, 1)}\n"
      "return {a[1], a[2], b[1]}";
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::string error;
  } cases[] = {
      {"missing", nullptr, "openFile: cache/data/items: No such file or directory"},
      {"damaged", "[[(\"id\",\"1\")",
       "InternalError \"Failed to read data file: cache/data/items\""},
      {"item without an id", "[[(\"id\",\"1\")],[(\"name\",\"x\")]]",
       "InternalError \"Invalid item data, id: [(\\\"name\\\",\\\"x\\\")]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("cache/data/items");
    if (c.file) writeFile("cache/data/items", c.file);
    ParselogResult result = run(script);
    std::string quoted;
    for (char ch : c.error) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    EXPECT_EQ(result.json, "[false,\"" + quoted + "\",false]");
  }
}

}  // namespace
}  // namespace brassvane::bridge
