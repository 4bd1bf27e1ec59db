/*
 * Runs SQL against a SQLite file in a temporary directory and checks how stored values read back,
 * how failures are reported and where a database of a given kind is created. A result cell is
 * judged only when value() is called on it, so a REAL or BLOB column raises InternalError there
 * and not in the query. A failing statement is different: it prints two lines on standard output
 * and reaches the caller as SqlError.
 */
#include "core/database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace brassvane {
namespace {

// db_ takes its path from dir_, so dir_ must stay declared first. Members are destroyed in reverse
// order, so the database goes before the directory.
class DatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Database db_{dir_.file("test.sqlite3")};
};

TEST_F(DatabaseTest, StoredValuesAndWhatTheyReadAs) {
  // The column has no declared type, so SQLite converts nothing and typeof(v) reports the kind
  // that each insert supplied.
  runDbCommand(db_, "CREATE TABLE t(v)", {});
  struct Row {
    const char* name;
    std::string insert;
    DbParams params;
    const char* stored_type;
    std::optional<std::string> expected;  // Ignored when `unexpected`.
    bool unexpected = false;
  } rows[] = {
      {"text parameter", "INSERT INTO t VALUES(?)", {"hello"}, "text", "hello"},
      {"empty text is not NULL", "INSERT INTO t VALUES(?)", {""}, "text", ""},
      {"absent parameter binds NULL", "INSERT INTO t VALUES(?)", {std::nullopt}, "null",
       std::nullopt},
      {"text bytes kept, zero byte included", "INSERT INTO t VALUES(?)",
       {std::string("a\0b\xff", 4)}, "text", std::string("a\0b\xff", 4)},
      {"parameter the list does not reach", "INSERT INTO t VALUES(?)", {}, "null", std::nullopt},
      {"integer", "INSERT INTO t VALUES(42)", {}, "integer", "42"},
      {"negative integer", "INSERT INTO t VALUES(-7)", {}, "integer", "-7"},
      {"largest integer", "INSERT INTO t VALUES(9223372036854775807)", {}, "integer",
       "9223372036854775807"},
      {"real", "INSERT INTO t VALUES(1.5)", {}, "real", std::nullopt, true},
      {"blob", "INSERT INTO t VALUES(x'00ff')", {}, "blob", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Leaves exactly one row for the SELECT below, whatever the case before stored.
    runDbCommand(db_, "DELETE FROM t", {});
    runDbCommand(db_, row.insert, row.params);
    ::testing::internal::CaptureStdout();
    auto result = runDbQuery(db_, "SELECT v, typeof(v) FROM t", {});
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].size(), 2u);
    EXPECT_EQ(result[0][1].value(), row.stored_type);
    if (row.unexpected) {
      try {
        result[0][0].value();
        ADD_FAILURE() << "no failure";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Unexpected database contents");
      }
    } else {
      EXPECT_EQ(result[0][0].value(), row.expected);
    }
    // Using a REAL or BLOB value is the caller's failure, not the helper's.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST_F(DatabaseTest, RowsInOrderAndEmptyResults) {
  runDbCommand(db_, "CREATE TABLE t(k INTEGER, v TEXT, r REAL)", {});
  // Inserted out of order, so that ORDER BY k is what gives 1, 2, 3 and lets the loop compare each
  // row with i + 1.
  for (const char* k : {"3", "1", "2"}) {
    runDbCommand(db_, "INSERT INTO t VALUES(?, ?, 0.5)", {k, std::string("v") + k});
  }
  auto rows = runDbQuery(db_, "SELECT k, v, r FROM t ORDER BY k", {});
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0].value(), std::to_string(i + 1));  // Bound as text, stored as INTEGER.
    EXPECT_EQ(rows[i][1].value(), "v" + std::to_string(i + 1));
    EXPECT_THROW(rows[i][2].value(), InternalError);
  }
  // The REAL column is never used by a command.
  EXPECT_NO_THROW(runDbCommand(db_, "SELECT k, v, r FROM t", {}));
  EXPECT_TRUE(runDbQuery(db_, "SELECT v FROM t WHERE k = ?", {"99"}).empty());
}

TEST_F(DatabaseTest, FailuresPrintTwoLinesAndReachTheCaller) {
  runDbCommand(db_, "CREATE TABLE u(k TEXT PRIMARY KEY)", {});
  // This row makes the later insert of "a" break the primary key, and it is the one row that the
  // final count must still find.
  runDbCommand(db_, "INSERT INTO u VALUES('a')", {});
  struct Row {
    const char* name;
    std::string sql;
    DbParams params;
    const char* detail;  // Part of SQLite's message.
  } rows[] = {
      {"syntax error", "SELEC 1", {}, "syntax error"},
      {"more parameters than the statement has", "SELECT ?", {"x", "y"}, "range"},
      {"failing step", "INSERT INTO u VALUES(?)", {"a"}, "UNIQUE constraint failed"},
      {"second statement", "SELECT 1; DELETE FROM u", {}, "more than one statement"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::testing::internal::CaptureStdout();
    std::string failure;
    try {
      runDbQuery(db_, row.sql, row.params);
    } catch (const SqlError& e) {
      failure = e.what();
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // Comes after the capture has ended: a failed ASSERT leaves the test at once and would
    // otherwise leave standard output captured.
    ASSERT_FALSE(failure.empty()) << "no failure";
    EXPECT_NE(failure.find(row.detail), std::string::npos) << failure;
    // The printed query is the statement as passed, so the failing insert shows its ? and not the
    // bound "a".
    EXPECT_EQ(out, "db exception: " + failure + "\n  for query: " + row.sql + "\n");
  }
  // Nothing ran of the refused second statement.
  EXPECT_EQ(runDbQuery(db_, "SELECT count(*) FROM u", {})[0][0].value(), "1");
  // Closing refuses while any statement is left unfinalized, so every failure
  // path above has finalized its statement.
  EXPECT_NO_THROW(db_.close());
}

TEST(OpenDatabaseForKindTest, CreatesTheFileInTheKindsDirectory) {
  testing::TempDir dir;
  // Must be set before the first open, because the file is looked for under this directory below.
  testing::ScopedEnv base("BRASSVANE_DIRECTORY", dir.path().c_str());
  {
    Database db = openDatabaseForKind("sqlite3 log", "x-1.ascension-log.sqlite3");
    runDbCommand(db, "CREATE TABLE t(v)", {});
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "logs/raw/x-1.ascension-log.sqlite3"));
  // An existing file is opened, not replaced.
  Database again = openDatabaseForKind("sqlite3 log", "x-1.ascension-log.sqlite3");
  // Table t exists only if the first file was opened again; a new empty file would raise SqlError
  // here.
  EXPECT_EQ(runDbQuery(again, "SELECT count(*) FROM t", {})[0][0].value(), "0");

  // A directory now stands where the file would go, so SQLite cannot open that path.
  std::filesystem::create_directories(dir.path() / "state/taken");
  EXPECT_THROW(openDatabaseForKind("state", "taken"), SqlError);
  EXPECT_THROW(openDatabaseForKind("bogus", "x"), InternalError);
}

}  // namespace
}  // namespace brassvane
