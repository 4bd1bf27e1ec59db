// The SQL helper: an owned SQLite connection, and one statement at a time run
// with text or NULL parameters, its rows returned as optional texts.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brassvane {

// A failure reported by SQLite: the operation, SQLite's message and result code.
class SqlError : public std::runtime_error {
 public:
  // `code`: SQLite's result code; 0 when the failure is not one of SQLite's.
  explicit SqlError(const std::string& text, int code = 0)
      : std::runtime_error(text), code_(code) {}

  // Whether another connection holds the file, or a table of it, locked
  // (SQLITE_BUSY, SQLITE_LOCKED): the same statement can work once the lock
  // goes. A full disk, an input/output failure and every other failure are not.
  bool isLockFailure() const;

 private:
  int code_;
};

// An open SQLite connection. Move-only; the destructor closes it quietly.
class Database {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // Opens the file for reading and writing, creating it when missing; or, with
  // kReadOnly, an existing file for reading only. Fails with SqlError when
  // something other than a regular file is there under the name of its journal
  // (journalNotARegularFile).
  explicit Database(const std::string& path, Mode mode = Mode::kReadWrite);
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database() = default;

  // Closes the connection now; fails with SqlError when SQLite refuses (for
  // example while a statement is still open). The handle is gone afterwards.
  void close();

  sqlite3* handle() const;
  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
};

// One parameter: present binds the text, absent binds NULL.
using DbParam = std::optional<std::string>;
using DbParams = std::vector<DbParam>;

// One column value of a result row, converted when it is used: TEXT gives the
// text, INTEGER its decimal digits, NULL nothing; REAL and BLOB fail with
// InternalError "Unexpected database contents".
class DbValue {
 public:
  enum class Kind { kText, kInteger, kNull, kUnexpected };

  DbValue(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  std::optional<std::string> value() const;
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;  // The text of kText and kInteger values.
};

using DbRow = std::vector<DbValue>;

// One prepared statement on an open connection, finalized when destroyed, so
// that a failure between preparing and finishing never leaves it open (SQLite
// refuses to close a connection that still has one). Failures are SqlError.
class DbStatement {
 public:
  // Prepares the one statement of the text; a text holding a second statement
  // is refused. An empty text (or only a comment) gives a statement with no rows.
  DbStatement(Database& db, std::string_view sql);
  DbStatement(const DbStatement&) = delete;
  DbStatement& operator=(const DbStatement&) = delete;
  ~DbStatement() = default;

  // Parameters count from 1. SQLite reads a bound text where it is, without a
  // copy of its own (a page-load row holds a whole page): the text must stay
  // as it is until the statement is finalized or the parameter bound again.
  void bindText(int index, std::string_view text);
  void bindNull(int index);
  void bindInteger(int index, long long value);

  // Steps once: true with a row to read, false when the statement is done.
  bool step();
  // The number of values of the current row.
  int columnCount() const;
  DbValue column(int index) const;

  // Finalizes now and reports a failure of the statement that SQLite gives then.
  void finalize();

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Runs one statement and returns its rows in the order SQLite delivers them. On
// any failure prints "db exception: " + the failure and "  for query: " + the SQL
// text on standard output, then raises the failure again.
std::vector<DbRow> runDbQuery(Database& db, const std::string& sql, const DbParams& params);

// runDbQuery with the rows dropped.
void runDbCommand(Database& db, const std::string& sql, const DbParams& params);

// runDbCommand, except that a lock failure (SqlError::isLockFailure) prints
// nothing and gives false, for a caller that runs the statement again later;
// true when the statement ran. Other failures are printed and raised.
bool runDbCommandUnlessLocked(Database& db, const std::string& sql, const DbParams& params);

// Opens (creating when missing) the database file of that name in the directory
// of the kind ("sqlite3 log", "state"), creating the directory when missing.
Database openDatabaseForKind(const std::string& kind, const std::string& file_name);

// Copies the database at `source` (opened read-only) into the file `target`
// with SQLite's online backup, which reads under SQLite's own locks, so a
// database that its writer is changing at the same time copies as one
// consistent state. The target is replaced whole.
void backupDatabase(const std::string& source, const std::string& target);

// The rollback journal beside the database at `path` when it is there and is
// not a regular file; nothing otherwise. SQLite opens and reads a journal that
// it finds beside a database it opens: it would wait on a FIFO there until some
// program wrote to it, and fail on a folder.
std::optional<std::string> journalNotARegularFile(const std::string& path);

}  // namespace brassvane
