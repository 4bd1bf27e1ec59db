#include "core/database.h"

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "core/console.h"
#include "core/errors.h"
#include "core/settings.h"

namespace brassvane {

namespace {

// The one funnel for SQLite result codes.
void check(sqlite3* db, int rc, const char* operation) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  std::string text = std::string("SQLite ") + operation + " failed: ";
  text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  text += " (" + std::string(sqlite3_errstr(rc)) + ", code " + std::to_string(rc) + ")";
  throw SqlError(text, rc);
}

DbValue readColumn(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // The length is asked for after the text, so it counts the bytes of the UTF-8 form just
      // produced; building the string from it keeps zero bytes inside the value.
      int bytes = sqlite3_column_bytes(stmt, column);
      return DbValue(DbValue::Kind::kText, text ? std::string(text, bytes) : std::string());
    }
    case SQLITE_INTEGER:
      return DbValue(DbValue::Kind::kInteger,
                     std::to_string(static_cast<long long>(sqlite3_column_int64(stmt, column))));
    case SQLITE_NULL:
      return DbValue(DbValue::Kind::kNull, {});
    // No exception here: the failure waits until value() is called, so a row may hold such a
    // column as long as nobody reads it.
    default:  // SQLITE_FLOAT, SQLITE_BLOB
      return DbValue(DbValue::Kind::kUnexpected, {});
  }
}

std::vector<DbRow> runStatement(Database& db, const std::string& sql, const DbParams& params) {
  DbStatement stmt(db, sql);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds to index 1.
    int index = static_cast<int>(i + 1);
    if (params[i]) {
      stmt.bindText(index, *params[i]);
    } else {
      stmt.bindNull(index);
    }
  }
  std::vector<DbRow> rows;
  while (stmt.step()) {
    int columns = stmt.columnCount();
    DbRow row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) row.push_back(stmt.column(c));
    rows.push_back(std::move(row));
  }
  // Reached only after the last row; if a step throws, the destructor of stmt finalizes instead.
  stmt.finalize();
  return rows;
}

// The two lines of a failed statement.
void printFailure(const std::exception& e, const std::string& sql) {
  consoleLine(std::string("db exception: ") + e.what());
  consoleLine("  for query: " + sql);
}

}  // namespace

// In milliseconds, so a locked file is waited for up to ten seconds before SQLite reports it busy.
constexpr int kBusyTimeoutMs = 10000;

std::optional<std::string> journalNotARegularFile(const std::string& path) {
  const std::string journal = path + "-journal";
  std::error_code missing;
  const std::filesystem::file_status status = std::filesystem::status(journal, missing);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return journal;
  }
  return std::nullopt;
}

// The v2 close accepts a connection that still has open statements and finishes closing once the
// last is finalized, so destruction order does no harm.
void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Database::Database(const std::string& path, Mode mode) : path_(path) {
  // SQLite opens a journal that it finds beside the file, and would wait on a
  // FIFO there until some program wrote to it: a writer opening its file under
  // the registry's lock would hold up every page's row, and the stop, for ever.
  if (std::optional<std::string> journal = journalNotARegularFile(path)) {
    throw SqlError("SQLite open failed for " + path + ": its journal " + *journal +
                   " is not a regular file");
  }
  sqlite3* raw = nullptr;
  int flags = mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                      : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  db_.reset(raw);  // SQLite may hand out a handle even when opening fails.
  if (rc != SQLITE_OK) {
    std::string text = "SQLite open failed for " + path + ": " +
                       (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + " (" +
                       sqlite3_errstr(rc) + ", code " + std::to_string(rc) + ")";
    throw SqlError(text);
  }
  // A reader of the same file (the run-log tools, the user's own SQLite shell) may
  // hold a lock for a moment; wait for it instead of losing the write. A
  // database writer waits for as long as the lock lasts (database_writer.h).
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
}

void Database::close() {
  if (!db_) return;
  // Ownership is given up only after a successful close. If SQLite refuses, check throws and the
  // connection stays in db_ for the destructor.
  check(db_.get(), sqlite3_close(db_.get()), "close");
  (void)db_.release();
}

sqlite3* Database::handle() const {
  if (!db_) throw InternalError("Database is closed");
  return db_.get();
}

void DbStatement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

DbStatement::DbStatement(Database& db, std::string_view sql) : db_(db.handle()) {
  const char* tail = nullptr;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  stmt_.reset(raw);
  check(db_, rc, "prepare");
  // Only the first statement of a text would run; refuse a second one instead
  // of silently dropping it.
  if (tail && tail < sql.data() + sql.size()) {
    // Preparing the tail tells harmless leftovers from a real statement. After "SELECT 1; " only a
    // space remains, which prepares to a null statement and passes; after "SELECT 1; SELECT 2"
    // rest is non-null and the text is refused. A tail that does not parse is refused too.
    sqlite3_stmt* rest = nullptr;
    int rest_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.data() + sql.size() - tail),
                                     &rest, nullptr);
    sqlite3_finalize(rest);
    if (rest_rc != SQLITE_OK || rest) {
      throw SqlError("SQLite prepare failed: the text holds more than one statement");
    }
  }
}

void DbStatement::bindText(int index, std::string_view text) {
  if (!stmt_) return;
  check(db_, sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_STATIC,
                                 SQLITE_UTF8),
        "bind");
}

void DbStatement::bindNull(int index) {
  if (!stmt_) return;
  check(db_, sqlite3_bind_null(stmt_.get(), index), "bind");
}

void DbStatement::bindInteger(int index, long long value) {
  if (!stmt_) return;
  check(db_, sqlite3_bind_int64(stmt_.get(), index, value), "bind");
}

bool DbStatement::step() {
  if (!stmt_) return false;  // Empty text or only a comment: nothing to run.
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  check(db_, rc, "step");
  return false;
}

int DbStatement::columnCount() const { return stmt_ ? sqlite3_data_count(stmt_.get()) : 0; }

DbValue DbStatement::column(int index) const { return readColumn(stmt_.get(), index); }

void DbStatement::finalize() {
  // release() comes first, so the statement is not finalized a second time by the destructor, even
  // when check throws. A later step() then returns false.
  if (stmt_) check(db_, sqlite3_finalize(stmt_.release()), "finalize");
}

void backupDatabase(const std::string& source, const std::string& target) {
  Database from(source, Database::Mode::kReadOnly);
  Database to(target);
  sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (!backup) check(to.handle(), sqlite3_errcode(to.handle()), "backup");
  // All pages in one step, under one read lock of the source; a writer holding
  // the file for a moment is waited for through the connection's busy timeout.
  int rc = sqlite3_backup_step(backup, -1);
  // Finishing comes before either check, so the backup object is freed even when the step failed,
  // and the target can be closed afterwards.
  int finish_rc = sqlite3_backup_finish(backup);
  // Any result but DONE means an incomplete copy. SQLITE_OK would pass check as success, so it is
  // turned into SQLITE_ERROR.
  if (rc != SQLITE_DONE) check(to.handle(), rc == SQLITE_OK ? SQLITE_ERROR : rc, "backup");
  check(to.handle(), finish_rc, "backup");
  to.close();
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
    return runStatement(db, sql, params);
  } catch (const std::exception& e) {
    printFailure(e, sql);
    throw;
  }
}

void runDbCommand(Database& db, const std::string& sql, const DbParams& params) {
  runDbQuery(db, sql, params);
}

bool runDbCommandUnlessLocked(Database& db, const std::string& sql, const DbParams& params) {
  try {
    runStatement(db, sql, params);
    return true;
  } catch (const SqlError& e) {
    if (e.isLockFailure()) return false;
    printFailure(e, sql);
    throw;
  } catch (const std::exception& e) {
    printFailure(e, sql);
    throw;
  }
}

bool SqlError::isLockFailure() const {
  const int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Database openDatabaseForKind(const std::string& kind, const std::string& file_name) {
  return Database(filePathForKind(kind, file_name));
}

}  // namespace brassvane
