#include "bridge/log_reading_functions.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/json_conversion.h"
#include "bridge/table_builders.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/md5.h"
#include "core/printed_form.h"
#include "core/printed_reader.h"
#include "core/query_params.h"
#include "core/uri.h"
#include "scripting/guarded_function.h"
#include "scripting/stack_value.h"

namespace brassvane::bridge {

namespace {

using scripting::LuaInteger;
using scripting::LuaStateRef;

// The column names of the log's pageloads table, read from the table itself
// once per run: only these may be named in a query, in any letter case, as
// SQLite matches names.
class PageloadsColumns {
 public:
  // The column's name as the table spells it.
  std::string check(Database& db, const std::string& function, const std::string& column) {
    if (!names_) {
      std::map<std::string, std::string> names;
      DbStatement stmt(db, "SELECT name FROM pragma_table_info('pageloads');");
      while (stmt.step()) {
        if (auto name = stmt.column(0).value()) names.emplace(foldedCase(*name), *name);
      }
      stmt.finalize();
      names_ = std::move(names);
    }
    auto it = names_->find(foldedCase(column));
    if (it == names_->end()) {
      throw UserError(function + ": pageloads has no column " + printedText(column));
    }
    return it->second;
  }

 private:
  // SQLite folds only the ASCII letters of a name.
  static std::string foldedCase(std::string name) {
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
  }

  // Folded name to the table's spelling.
  std::optional<std::map<std::string, std::string>> names_;
};

// The failure names the function and the argument, as in "get_line_text: argument 1 (idx) must be
// an integer".
LuaInteger integerArgument(LuaStateRef L, int index, const std::string& function,
                           const char* what) {
  std::optional<LuaInteger> value = scripting::readFromStack<LuaInteger>(L, index);
  if (!value) {
    throw UserError(function + ": argument " + std::to_string(index) + " (" + what +
                    ") must be an integer");
  }
  return *value;
}

std::string textArgument(LuaStateRef L, int index, const std::string& function,
                         const char* what) {
  std::optional<std::string> value = scripting::readFromStack<std::string>(L, index);
  if (!value) {
    throw UserError(function + ": argument " + std::to_string(index) + " (" + what +
                    ") must be a string");
  }
  return *value;
}

// Never returns, so the code after a caller's check can rely on the column count and kinds tested
// there.
[[noreturn]] void badRow(const std::string& function, const std::string& expected) {
  throw UserError(function + ": the row is not " + expected);
}

// The (idx, column name) arguments and the text of that column in that row
// (nothing without such a row); failures name the function.
struct LineColumn {
  LuaInteger idx;
  std::string column;
  std::optional<std::string> text;
};

LineColumn lineColumnText(LuaStateRef L, Database& db, PageloadsColumns& columns,
                          const std::string& function) {
  LineColumn line{integerArgument(L, 1, function, "idx"),
                  textArgument(L, 2, function, "column name"), std::nullopt};
  const std::string name = columns.check(db, function, line.column);
  DbStatement stmt(db, "SELECT \"" + name + "\" FROM pageloads WHERE idx == ?;");
  stmt.bindInteger(1, line.idx);
  if (stmt.step()) {
    if (stmt.columnCount() != 1 || stmt.column(0).kind() != DbValue::Kind::kText) {
      badRow(function, "one text value");
    }
    line.text = stmt.column(0).value();
  }
  stmt.finalize();
  return line;
}

// Returns a list of the idx values at keys 1..n in whatever order the database yields them, as the
// query asks for none. An empty pageloads table gives an empty Lua table.
int getLogLines(LuaStateRef L, Database& db) {
  DbStatement stmt(db, "SELECT idx FROM pageloads;");
  scripting::luaNewTable(L);
  LuaInteger i = 0;
  while (stmt.step()) {
    if (stmt.columnCount() != 1 || stmt.column(0).kind() != DbValue::Kind::kInteger) {
      badRow("get_log_lines", "one integer");
    }
    scripting::luaPushInteger(L, ++i);
    scripting::luaPushInteger(L, static_cast<LuaInteger>(std::stoll(*stmt.column(0).value())));
    // Key and value lie above the table, which is therefore at -3; the set pops both and leaves
    // the table on top for the next row. Rows with idx 7 and 9 give {7, 9}.
    scripting::luaRawSet(L, -3);
  }
  stmt.finalize();
  return 1;
}

int getLineText(LuaStateRef L, Database& db, PageloadsColumns& columns) {
  LineColumn line = lineColumnText(L, db, columns, "get_line_text");
  if (!line.text) return 0;
  scripting::luaPushString(L, *line.text);
  return 1;
}

int getLineJson(LuaStateRef L, Database& db, PageloadsColumns& columns) {
  LineColumn line = lineColumnText(L, db, columns, "get_line_json");
  if (!line.text) return 0;
  JsonValue value;
  try {
    value = readJson(*line.text);
  } catch (const std::exception& e) {
    throw UserError("get_line_json: the " + line.column + " of row " + std::to_string(line.idx) +
                    " is not JSON: " + e.what());
  }
  // Kept outside the try, so a failure to push the value keeps jsvalueToLua's own message and is
  // not reported as text that is not JSON.
  jsvalueToLua(L, value);
  return 1;
}

// The query pairs of a URL column, which must be a URI reference.
void appendQueryParams(Params& out, const std::string& url, const char* column) {
  std::optional<Uri> uri = parseUri(url);
  if (!uri) {
    throw UserError(std::string("get_line_allparams: the ") + column + " " + printedText(url) +
                    " is not a URI reference");
  }
  // A URL that yields no params is no failure and adds nothing.
  if (std::optional<Params> params = uriQueryParams(*uri)) {
    out.insert(out.end(), params->begin(), params->end());
  }
}

int getLineAllparams(LuaStateRef L, Database& db) {
  LuaInteger idx = integerArgument(L, 1, "get_line_allparams", "idx");
  DbStatement stmt(
      db, "SELECT requestedurl, retrievedurl, parameters FROM pageloads WHERE idx == ?;");
  stmt.bindInteger(1, idx);
  if (!stmt.step()) {
    stmt.finalize();
    return 0;
  }
  if (stmt.columnCount() != 3 || stmt.column(0).kind() != DbValue::Kind::kText ||
      stmt.column(1).kind() != DbValue::Kind::kText) {
    badRow("get_line_allparams", "two texts and one further value");
  }
  // Pairs are gathered in the order requested URL, retrieved URL, stored parameters, and repeated
  // names are kept: a=1 in the first URL and a=2 in the second give both pairs, a=2 later.
  Params pairs;
  appendQueryParams(pairs, *stmt.column(0).value(), "requestedurl");
  appendQueryParams(pairs, *stmt.column(1).value(), "retrievedurl");
  // Taken while the statement still stands on its row, because it is used only after finalize.
  DbValue stored = stmt.column(2);
  stmt.finalize();
  // Stored parameters are optional: a value that is not text, or text that does not read as
  // Params, adds no pairs, while a malformed URL fails the call.
  if (stored.kind() == DbValue::Kind::kText) {
    if (std::optional<Params> params = readValueMaybe<Params>(*stored.value())) {
      pairs.insert(pairs.end(), params->begin(), params->end());
    }
  }
  pushStringTable(L, pairs);
  return 1;
}

// Bad input is no failure here: an argument that is not text or not a URI reference gives no
// result.
int getUrlPath(LuaStateRef L) {
  std::optional<std::string> text = scripting::readFromStack<std::string>(L, 1);
  if (!text) return 0;
  std::optional<Uri> uri = parseUri(*text);
  if (!uri) return 0;
  scripting::luaPushString(L, uri->path);
  return 1;
}

int setLogInfo(LuaStateRef L, LogReadingCells& cells) {
  LuaInteger player = integerArgument(L, 1, "set_log_info", "player id");
  std::string name = textArgument(L, 2, "set_log_info", "character name");
  LuaInteger ascension = integerArgument(L, 3, "set_log_info", "ascension number");
  std::string key = textArgument(L, 4, "set_log_info", "key");
  // All four arguments are read before this assignment, so a call that fails on one of them leaves
  // an earlier record as it was.
  cells.logInfo = LogInfo{player, std::move(name), ascension, md5HexString(key)};
  return 0;
}

int getItemDataById(LuaStateRef L, LogReadingCells& cells) {
  std::optional<LuaInteger> id = scripting::readFromStack<LuaInteger>(L, 1);
  if (!id) return 0;
  // Reached only with a usable id, so other calls never cost a file read. If loading throws, items
  // stays null and the next lookup loads again.
  if (!cells.items) cells.items = loadItemDataLookups();
  return pushItemOrNothing(L, cells.items->lookupById(*id));
}

}  // namespace

void registerLogReadingFunctions(LuaStateRef L, Database& db,
                                 const std::shared_ptr<LogReadingCells>& cells) {
  // One cache serves both functions that take a column name; their closures keep it alive after
  // this call returns.
  auto columns = std::make_shared<PageloadsColumns>();
  Database* database = &db;
  scripting::registerGuardedFunction(L, "get_log_lines", [database](LuaStateRef s) {
    return getLogLines(s, *database);
  });
  scripting::registerGuardedFunction(L, "get_line_text", [database, columns](LuaStateRef s) {
    return getLineText(s, *database, *columns);
  });
  scripting::registerGuardedFunction(L, "get_line_json", [database, columns](LuaStateRef s) {
    return getLineJson(s, *database, *columns);
  });
  scripting::registerGuardedFunction(L, "get_line_allparams", [database](LuaStateRef s) {
    return getLineAllparams(s, *database);
  });
  scripting::registerGuardedFunction(L, "get_item_data_by_id", [cells](LuaStateRef s) {
    return getItemDataById(s, *cells);
  });
  scripting::registerGuardedFunction(L, "set_log_info",
                                     [cells](LuaStateRef s) { return setLogInfo(s, *cells); });
  scripting::registerGuardedFunction(L, "get_url_path", getUrlPath);
}

}  // namespace brassvane::bridge
