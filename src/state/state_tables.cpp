/*
 * Names, creates, reads and changes the tables that keep state as rows of name and value. The
 * ascension, day and session id are part of the table names where the scope needs them, so a new
 * day uses another table and nothing has to be cleared. The row functions and the reader create
 * their table first, so callers need no setup step. Table names enter the SQL through
 * quotedTableName, while row names and values are bound as parameters.
 */
#include "state/state_tables.h"

#include "core/errors.h"
#include "core/session_id.h"
#include "state/api_info.h"

namespace brassvane::state {

namespace {

// Accepts exactly 32 lowercase hex digits. Uppercase is refused here, as it would be by
// quotedTableName.
bool isSessionHash(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Ascension 12 and day 3 give "ascension_12", "day_12_3" and, for a session, "session_12_3_"
// followed by the hash. Arguments a scope does not use are ignored, so callers may pass zeros for
// them.
std::string stateTableNameFor(const std::string& scope, long long ascension, long long day,
                              const std::string& session_id) {
  if (scope == "ascension") return "ascension_" + std::to_string(ascension);
  if (scope == "character") return "character";
  if (scope == "day") return "day_" + std::to_string(ascension) + "_" + std::to_string(day);
  if (scope == "session") {
    if (!isSessionHash(session_id)) {
      throw InternalError("No session id in the cookie for the session state table");
    }
    return "session_" + std::to_string(ascension) + "_" + std::to_string(day) + "_" + session_id;
  }
  throw InternalError("Invalid state table type: " + scope);
}

std::string stateTableName(const RefType& ref, const std::string& scope) {
  ApiInfo info = getApiInfo(ref);
  // The status is read for every scope, "character" included.
  long long ascension = 0;
  long long day = 0;
  std::string session_id;
  // smallNumber can throw, so "character" skips the conversion. An unknown scope skips it too and
  // fails in stateTableNameFor.
  if (scope == "ascension" || scope == "day" || scope == "session") {
    ascension = smallNumber(info.ascension(), "ascension");
    day = smallNumber(info.daysThisRun(), "daysthisrun");
  }
  if (scope == "session") session_id = sessionIdHash(refConnection(ref).cookie).value_or("");
  return stateTableNameFor(scope, ascension, day, session_id);
}

// SQL cannot bind a table name as a parameter, so the name is checked and placed in the text. A
// double quote is not in the allowed set and cannot end the name early. The quotes are needed for
// '-', which would otherwise read as a minus.
std::string quotedTableName(const std::string& table) {
  for (char c : table) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) throw InternalError("Invalid state table name: " + table);
  }
  if (table.empty()) throw InternalError("Invalid state table name: " + table);
  return "\"" + table + "\"";
}

void createStateTable(Database& db, const std::string& table) {
  runDbCommand(db,
               "CREATE TABLE IF NOT EXISTS " + quotedTableName(table) +
                   "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));",
               {});
}

void writeStateRow(Database& db, const std::string& table, const std::string& name,
                   const std::string& value) {
  createStateTable(db, table);
  // REPLACE relies on the primary key: writing an existing name swaps its row, so a table has at
  // most one row per name.
  runDbCommand(db, "INSERT OR REPLACE INTO " + quotedTableName(table) + "(name, value) VALUES(?, ?);",
               {name, value});
}

void deleteStateRow(Database& db, const std::string& table, const std::string& name) {
  // Makes a delete from a table that does not exist yet do nothing instead of failing.
  createStateTable(db, table);
  runDbCommand(db, "DELETE FROM " + quotedTableName(table) + " WHERE name = ?;", {name});
}

StateMap readStateTable(Database& db, const std::string& table) {
  // A table that did not exist therefore reads as an empty map.
  createStateTable(db, table);
  StateMap map;
  for (const DbRow& row : runDbQuery(db, "SELECT name, value FROM " + quotedTableName(table) + ";", {})) {
    // Both columns must be text before they are dereferenced below. One bad row fails the whole
    // read; it is not skipped.
    if (row.size() != 2 || row[0].kind() != DbValue::Kind::kText ||
        row[1].kind() != DbValue::Kind::kText) {
      throw InternalError("Error loading state from database");
    }
    map.insert_or_assign(*row[0].value(), *row[1].value());
  }
  return map;
}

// A WholeNumber may exceed long long. Raising instead of cutting it off keeps two different
// numbers from ending up with the same table name.
long long smallNumber(const WholeNumber& n, const std::string& what) {
  auto small = n.toLongLong();
  if (!small) throw InternalError("Number out of range for " + what + ": " + n.text());
  return *small;
}

}  // namespace brassvane::state
