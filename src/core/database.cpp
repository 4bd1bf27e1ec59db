#include "core/database.h"

#include <sqlite3.h>

#include <exception>

#include "core/console.h"
#include "core/errors.h"
#include "core/settings.h"

namespace brassvane {

namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The one funnel for SQLite result codes.
void check(sqlite3* db, int rc, const char* operation) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  std::string text = std::string("SQLite ") + operation + " failed: ";
  text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  text += " (" + std::string(sqlite3_errstr(rc)) + ", code " + std::to_string(rc) + ")";
  throw SqlError(text);
}

DbValue readColumn(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      int bytes = sqlite3_column_bytes(stmt, column);
      return DbValue(DbValue::Kind::kText, text ? std::string(text, bytes) : std::string());
    }
    case SQLITE_INTEGER:
      return DbValue(DbValue::Kind::kInteger,
                     std::to_string(static_cast<long long>(sqlite3_column_int64(stmt, column))));
    case SQLITE_NULL:
      return DbValue(DbValue::Kind::kNull, {});
    default:  // SQLITE_FLOAT, SQLITE_BLOB
      return DbValue(DbValue::Kind::kUnexpected, {});
  }
}

std::vector<DbRow> runStatement(sqlite3* db, const std::string& sql, const DbParams& params) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  check(db, rc, "prepare");
  // Only the first statement of a text would run; refuse a second one instead
  // of silently dropping it.
  if (tail && tail < sql.data() + sql.size()) {
    sqlite3_stmt* rest_raw = nullptr;
    int rest_rc = sqlite3_prepare_v2(db, tail, static_cast<int>(sql.data() + sql.size() - tail),
                                     &rest_raw, nullptr);
    Statement rest(rest_raw);
    if (rest_rc != SQLITE_OK || rest) {
      throw SqlError("SQLite prepare failed: the text holds more than one statement");
    }
  }
  std::vector<DbRow> rows;
  if (!stmt) return rows;  // Empty text or only a comment: nothing to run.

  for (size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const DbParam& p = params[i];
    rc = p ? sqlite3_bind_text64(stmt.get(), index, p->data(), p->size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8)
           : sqlite3_bind_null(stmt.get(), index);
    check(db, rc, "bind");
  }

  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    int columns = sqlite3_data_count(stmt.get());
    DbRow row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) row.push_back(readColumn(stmt.get(), c));
    rows.push_back(std::move(row));
  }
  check(db, rc, "step");
  check(db, sqlite3_finalize(stmt.release()), "finalize");
  return rows;
}

}  // namespace

constexpr int kBusyTimeoutMs = 10000;

void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Database::Database(const std::string& path) : path_(path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);  // SQLite may hand out a handle even when opening fails.
  if (rc != SQLITE_OK) {
    std::string text = "SQLite open failed for " + path + ": " +
                       (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + " (" +
                       sqlite3_errstr(rc) + ", code " + std::to_string(rc) + ")";
    throw SqlError(text);
  }
  // A reader of the same file (the run-log tools, the user's own SQLite shell) may
  // hold a lock for a moment; wait for it instead of losing the write.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
}

void Database::close() {
  if (!db_) return;
  check(db_.get(), sqlite3_close(db_.get()), "close");
  (void)db_.release();
}

sqlite3* Database::handle() const {
  if (!db_) throw InternalError("Database is closed");
  return db_.get();
}

std::optional<std::string> DbValue::value() const {
  switch (kind_) {
    case Kind::kText:
    case Kind::kInteger:
      return text_;
    case Kind::kNull:
      return std::nullopt;
    case Kind::kUnexpected:
      break;
  }
  throw InternalError("Unexpected database contents");
}

std::vector<DbRow> runDbQuery(Database& db, const std::string& sql, const DbParams& params) {
  try {
    return runStatement(db.handle(), sql, params);
  } catch (const std::exception& e) {
    consoleLine(std::string("db exception: ") + e.what());
    consoleLine("  for query: " + sql);
    throw;
  }
}

void runDbCommand(Database& db, const std::string& sql, const DbParams& params) {
  runDbQuery(db, sql, params);
}

Database openDatabaseForKind(const std::string& kind, const std::string& file_name) {
  return Database(filePathForKind(kind, file_name));
}

}  // namespace brassvane
