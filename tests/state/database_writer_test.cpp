#include "state/database_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/io_error.h"
#include "core/settings.h"
#include "support/eventually.h"
#include "support/fifo.h"
#include "support/page_texts.h"
#include "support/temp_dir.h"

namespace brassvane::state {
namespace {

using brassvane::testing::insertPageText;
using brassvane::testing::pageTexts;
using brassvane::testing::ScopedEnv;
using brassvane::testing::TempDir;

using brassvane::testing::eventually;

class DatabaseWriterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after the directory because its value comes from it; members are destroyed in reverse
  // order, so the variable goes before the directory does.
  ScopedEnv env_{"BRASSVANE_DIRECTORY", dir_.path().c_str()};
};

TEST_F(DatabaseWriterTest, ActionsRunInOrderAndAFailureStopsNothing) {
  DatabaseRegistry registry(DatabaseRegistry::Kind::kState);
  // Binds the file name, since submitAndWait expects a callable that takes only the action.
  auto submit = [&](DbAction a) { registry.submit("character-Hero.state.sqlite3", std::move(a)); };
  std::mutex mu;
  std::vector<int> ran;
  auto record = [&](int n) {
    // The number is captured by copy because the action runs after this call has returned; the
    // mutex and vector are shared by reference.
    return [&, n](Database&) {
      std::lock_guard lock(mu);
      ran.push_back(n);
    };
  };
  ::testing::internal::CaptureStdout();
  submit(record(1));
  // Nobody waits for this failure or the next one, so the only evidence that the writer survived
  // them is that later actions still run.
  submit([](Database&) { throw std::runtime_error("action failed"); });
  submit([](Database& db) { runDbCommand(db, "NOT SQL", {}); });
  submit(record(2));
  try {
    // The return type is spelled out because a lambda that only throws would otherwise deduce
    // void. Here the exception must travel back to the waiting thread.
    submitAndWait(submit, [](Database&) -> int { throw std::runtime_error("waited failure"); });
    ADD_FAILURE() << "the waiter got no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "waited failure");
  }
  submit(record(3));
  // Queued last, so its answer also proves that all the recordings before it are finished, and the
  // vector can be read below without the lock.
  EXPECT_EQ(submitAndWait(submit, [](Database& db) {
              return *runDbQuery(db, "SELECT 6 * 7;", {})[0][0].value();
            }),
            "42");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(out.find("opening state db: character-Hero.state.sqlite3\n"), 0u);
  // Searching from position 1 skips the match at position 0, so any hit would be a second opening.
  EXPECT_EQ(out.find("opening state db:", 1), std::string::npos) << "opened once";
  EXPECT_NE(out.find("  for query: NOT SQL\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(directoryForKind("state") + "character-Hero.state.sqlite3"));
}

// Run-log actions queued behind a slow one run together in one transaction:
// every row lands, a failing action loses only its own changes, and a reader
// after the burst sees all of them.
TEST_F(DatabaseWriterTest, RunLogActionsQueuedTogetherAllLandAndAFailureUndoesOnlyItsOwn) {
  DatabaseRegistry logs(DatabaseRegistry::Kind::kRunLog);
  auto submit = [&](DbAction a) { logs.submit("Hero-1.ascension-log.sqlite3", std::move(a)); };
  submitAndWait(submit, [](Database& db) { runDbCommand(db, "CREATE TABLE t(n INTEGER);", {}); });
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  submit([opened](Database&) { opened.wait(); });  // Holds the writer while the burst queues.
  constexpr int kRows = 200;
  ::testing::internal::CaptureStdout();
  std::atomic<int> queued{0};
  std::jthread producer([&] {
    for (int i = 0; i < kRows; ++i) {
      submit([i](Database& db) {
        runDbCommand(db, "INSERT INTO t(n) VALUES(?);", {std::to_string(i)});
        if (i == 50) throw std::runtime_error("after its insert");
        if (i == 60) runDbCommand(db, "NOT SQL", {});
      });
      ++queued;
    }
  });
  // Past the queue's bound the producer waits: the writer goes on once a full
  // queue's worth has gathered.
  EXPECT_TRUE(eventually(
      [&] { return queued.load() >= int{DatabaseWriter::kRowQueueCapacity}; }));
  gate.set_value();
  producer.join();
  auto counted = submitAndWait(submit, [](Database& db) {
    auto rows = runDbQuery(db, "SELECT count(*), sum(n) FROM t;", {});
    return *rows[0][0].value() + " " + *rows[0][1].value();
  });
  ::testing::internal::GetCapturedStdout();
  const long long sum = kRows * (kRows - 1) / 2 - 50 - 60;
  EXPECT_EQ(counted, std::to_string(kRows - 2) + " " + std::to_string(sum));
  // Committed: a second connection reads the same.
  logs.drainAndStop(std::chrono::seconds(10));
  Database other = openDatabaseForKind("sqlite3 log", "Hero-1.ascension-log.sqlite3");
  EXPECT_EQ(*runDbQuery(other, "SELECT count(*) FROM t;", {})[0][0].value(),
            std::to_string(kRows - 2));
}

TEST_F(DatabaseWriterTest, RunLogFilesGetThePageloadsTableStateFilesNothing) {
  DatabaseRegistry logs(DatabaseRegistry::Kind::kRunLog);
  DatabaseRegistry states(DatabaseRegistry::Kind::kState);
  auto tables = [](DatabaseRegistry& r, const std::string& name) {
    return submitAndWait([&](DbAction a) { r.submit(name, std::move(a)); }, [](Database& db) {
      std::vector<std::string> names;
      // SQLite keeps internal tables under names starting with sqlite_, which would otherwise show
      // up in the list.
      for (const auto& row : runDbQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';", {})) {
        names.push_back(*row[0].value());
      }
      return names;
    });
  };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tables(logs, "Hero-1.ascension-log.sqlite3"), (std::vector<std::string>{"pageloads"}));
  EXPECT_EQ(tables(states, "character-Hero.state.sqlite3"), (std::vector<std::string>{}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "opening log db: Hero-1.ascension-log.sqlite3\nopening state db: character-Hero.state.sqlite3\n");
  EXPECT_TRUE(std::filesystem::exists(directoryForKind("sqlite3 log") + "Hero-1.ascension-log.sqlite3"));

  // Two inserts get increasing idx in queue order; a NOT NULL violation fails alone.
  auto submit = [&](DbAction a) { logs.submit("Hero-1.ascension-log.sqlite3", std::move(a)); };
  auto insert = [](std::optional<std::string> status) {
    // An empty status is bound as NULL, which the column refuses; the optional is copied into the
    // action because that runs later.
    return [status](Database& db) {
      runDbCommand(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', ?, 's', 'u');",
                   {status});
    };
  };
  ::testing::internal::CaptureStdout();
  submit(insert("first"));
  submit(insert(std::nullopt));
  submit(insert("second"));
  auto rows = submitAndWait(submit, [](Database& db) { return runDbQuery(db, "SELECT idx, statusbefore FROM pageloads ORDER BY idx;", {}); });
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].value(), "first");
  EXPECT_EQ(rows[1][1].value(), "second");
  // Compared as numbers, since as text "10" would sort before "9". Only the order is checked, so a
  // gap left by the failed insert would be accepted.
  EXPECT_LT(std::stoll(*rows[0][0].value()), std::stoll(*rows[1][0].value()));
}

TEST_F(DatabaseWriterTest, AFileThatCannotBeOpenedAddsNoEntry) {
  // A regular file in the place of the base directory makes it impossible to create anything
  // beneath it.
  std::ofstream(dir_.file("blocker")) << "a file where the base directory should be";
  ScopedEnv env("BRASSVANE_DIRECTORY", dir_.file("blocker").c_str());
  DatabaseRegistry registry(DatabaseRegistry::Kind::kState);
  bool ran = false;
  ::testing::internal::CaptureStdout();
  // The second attempt must print the opening line again; an entry left behind by the first would
  // have been reused silently.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_ANY_THROW(registry.submit("character-Hero.state.sqlite3", [&](Database&) { ran = true; }));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "opening state db: character-Hero.state.sqlite3\nopening state db: character-Hero.state.sqlite3\n");
  registry.drainAndStop(std::chrono::seconds(1));
  EXPECT_FALSE(ran);
}

TEST_F(DatabaseWriterTest, StopRunsEverythingQueuedThenRefuses) {
  DatabaseRegistry registry(DatabaseRegistry::Kind::kState);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> count{0};
  ::testing::internal::CaptureStdout();
  for (const char* file : {"character-A.state.sqlite3", "character-B.state.sqlite3"}) {
    // Each file's first action blocks its queue, so the 20 counting actions behind it cannot start
    // until the release.
    registry.submit(file, [released](Database&) { released.wait(); });
    for (int i = 0; i < 20; ++i) registry.submit(file, [&](Database&) { ++count; });
  }
  // Only queues the action; its result is collected after the stop, to show that waiters are
  // served by the drain too.
  auto waited = queueWithResult([&](DbAction a) { registry.submit("character-A.state.sqlite3", std::move(a)); },
                                [](Database&) { return 7; });
  // Runs in its own thread because the drain blocks until the queues are empty, and they are held
  // until this test releases them.
  std::jthread stopper([&] { registry.drainAndStop(std::chrono::seconds(30)); });
  // The registry reports itself stopped as soon as it refuses new actions, while the old ones are
  // still pending.
  ASSERT_TRUE(eventually([&] { return registry.stopped(); }));
  EXPECT_THROW(registry.submit("character-A.state.sqlite3", [](Database&) {}), InternalError);
  EXPECT_EQ(count, 0) << "the writers are still held";
  release.set_value();
  stopper.join();
  ::testing::internal::GetCapturedStdout();
  // Two files with 20 counting actions each.
  EXPECT_EQ(count, 40);
  EXPECT_EQ(waited->get(), 7);
}

// A flood from several producers at a writer that is held, then slow: the
// producers wait for room, so that what is queued stays within the bound (a
// batch being run and a full queue behind it), the other files' producers are
// not held up meanwhile, and every row lands, each producer's in the order it
// queued them.
TEST_F(DatabaseWriterTest, AFloodWaitsForRoomAndWritesEveryRowInOrder) {
  DatabaseRegistry logs(DatabaseRegistry::Kind::kRunLog);
  const std::string file = "Hero-1.ascension-log.sqlite3";
  auto submit = [&](DbAction a) { logs.submit(file, std::move(a)); };
  ::testing::internal::CaptureStdout();
  submitAndWait(submit, [](Database& db) {
    runDbCommand(db, "CREATE TABLE t(producer INTEGER, n INTEGER);", {});
  });
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  submit([opened](Database&) { opened.wait(); });
  constexpr int kProducers = 4, kRows = 300;
  std::atomic<int> queued{0}, ran{0}, most_waiting{0};
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kRows; ++i) {
          submit([&, p, i](Database& db) {
            int waiting = queued.load() - ran.load();
            for (int most = most_waiting.load(); waiting > most;) {
              if (most_waiting.compare_exchange_weak(most, waiting)) break;
            }
            runDbCommand(db, "INSERT INTO t(producer, n) VALUES(?, ?);",
                         {std::to_string(p), std::to_string(i)});
            ++ran;
            // Slow enough that the producers keep meeting a full queue.
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
          ++queued;
        }
      });
    }
    EXPECT_TRUE(eventually(
        [&] { return queued.load() >= int{DatabaseWriter::kRowQueueCapacity}; }));
    // Another file's writer takes its action while this file's queue is full.
    std::atomic<bool> other_done{false};
    std::jthread other([&] {
      submitAndWait([&](DbAction a) { logs.submit("Other-1.ascension-log.sqlite3", std::move(a)); },
                    [](Database&) {});
      other_done = true;
    });
    EXPECT_TRUE(eventually([&] { return other_done.load(); }));
    gate.set_value();
  }
  auto rows = submitAndWait(submit, [](Database& db) {
    return runDbQuery(db, "SELECT producer, n FROM t ORDER BY rowid;", {});
  });
  ::testing::internal::GetCapturedStdout();
  EXPECT_LE(most_waiting.load(), int{2 * DatabaseWriter::kRowQueueCapacity});
  ASSERT_EQ(rows.size(), size_t{kProducers * kRows});
  std::vector<int> next(kProducers, 0);
  for (const DbRow& row : rows) {
    int p = std::stoi(*row[0].value());
    ASSERT_EQ(std::stoi(*row[1].value()), next[p]++) << "producer " << p;
  }
}

TEST_F(DatabaseWriterTest, PastTheBoundQueuedActionsAreDroppedAndTheirWaitersFail) {
  Database db(dir_.file("w.sqlite3"));
  DatabaseWriter writer("w.sqlite3", std::move(db));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  writer.submit([released](Database&) { released.wait(); });
  bool ran = false;
  auto waited = queueWithResult([&](DbAction a) { writer.submit(std::move(a)); },
                                [&](Database&) { ran = true; });
  ::testing::internal::CaptureStdout();
  // The deadline is the present moment, so the writer gives up on whatever has not started yet.
  // The action already running still has to end before the join can return.
  std::jthread stopper([&] { writer.drainAndStop(std::chrono::steady_clock::now()); });
  // Releasing earlier would let the writer reach the queued action before it has begun to abandon
  // its queue.
  ASSERT_TRUE(eventually([&] { return writer.abandoning(); }));
  release.set_value();
  stopper.join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "database writer of w.sqlite3 stopped with actions still queued\n");
  EXPECT_FALSE(ran);
  try {
    waited->get();
    ADD_FAILURE() << "the waiter got no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "The database action was dropped before it ran");
  }
  // A stopped writer answers false, where the registry throws.
  EXPECT_FALSE(writer.submit([](Database&) {}));
}

// Another program's lock (a SQLite shell's BEGIN EXCLUSIVE, a database
// browser's unsaved change, held for longer than a connection's busy timeout)
// is waited for: the rows that meet it are written once it goes, in order, and
// the console tells the wait once and its end once. The rows come in one batch
// that reads before it writes, as a table made when missing does. A full disk
// is no lock: each row that does not fit is reported and lost at once, and the
// rows after it are written.
TEST_F(DatabaseWriterTest, RowsWaitForAnotherProgramsLockButAFullDiskLosesEachRowItStops) {
  struct Row {
    const char* what;
    const char* otherBegins;  // nullptr: no other program.
    const char* otherEnds;
  } rows[] = {
      {"a shell's lock, committed", "BEGIN EXCLUSIVE", "COMMIT"},
      {"a shell's lock, rolled back", "BEGIN EXCLUSIVE", "ROLLBACK"},
      {"a write lock that lets readers read", "BEGIN IMMEDIATE", "COMMIT"},
      {"the disk is full", nullptr, nullptr},
  };
  const std::string small(10, 's'), big(64 * 1024, 'b');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir_.file(std::string(row.what) + ".sqlite3");
    Database db(path);
    runDbCommand(db, "CREATE TABLE t(n INTEGER, text TEXT);", {});
    // Without its own wait the writer would give up as soon as this passes.
    runDbCommand(db, "PRAGMA busy_timeout = 50;", {});
    DatabaseWriter writer("w.sqlite3", std::move(db), /*group_commits=*/true,
                          DatabaseWriter::kRowQueueCapacity);
    auto submit = [&](DbAction a) { writer.submit(std::move(a)); };
    auto insert = [](int n, const std::string& text) {
      return [n, text](Database& db) {
        runDbCommand(db, "INSERT INTO t(n, text) VALUES(?, ?);", {std::to_string(n), text});
      };
    };
    std::vector<std::string> expected;
    ::testing::internal::CaptureStdout();
    if (row.otherBegins) {
      Database other(path);
      runDbCommand(other, std::string(row.otherBegins) + ";", {});
      runDbCommand(other, "INSERT INTO t(n, text) VALUES(-1, 'theirs');", {});
      if (row.otherEnds == std::string("COMMIT")) expected.push_back("-1");
      // Held, so that what follows is queued together.
      std::promise<void> gate;
      submit([opened = gate.get_future().share()](Database&) { opened.wait(); });
      submit([](Database& db) { runDbCommand(db, "CREATE TABLE IF NOT EXISTS t(n, text);", {}); });
      for (int n = 0; n < 10; ++n) {
        submit(insert(n, small));
        expected.push_back(std::to_string(n));
      }
      gate.set_value();
      EXPECT_TRUE(eventually([&] { return writer.waitingForLock(); }, std::chrono::seconds(20)));
      runDbCommand(other, std::string(row.otherEnds) + ";", {});
    } else {
      // Room for nothing more than the pages the file has.
      submitAndWait(submit, [](Database& db) {
        runDbCommand(db, "PRAGMA max_page_count = " +
                             *runDbQuery(db, "PRAGMA page_count;", {}).at(0).at(0).value() + ";",
                     {});
      });
      for (int n = 0; n < 6; ++n) {
        const bool fits = n % 2 == 0;
        // One at a time, so that each row is its own statement.
        try {
          submitAndWait(submit, insert(n, fits ? small : big));
          EXPECT_TRUE(fits) << n;
        } catch (const SqlError& e) {
          EXPECT_FALSE(fits) << n;
          EXPECT_FALSE(e.isLockFailure());
        }
        if (fits) expected.push_back(std::to_string(n));
      }
    }
    auto written = submitAndWait(submit, [](Database& db) {
      std::vector<std::string> ns;
      for (const DbRow& r : runDbQuery(db, "SELECT n FROM t ORDER BY rowid;", {})) {
        ns.push_back(*r.at(0).value());
      }
      return ns;
    });
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, expected);
    if (row.otherBegins) {
      EXPECT_EQ(console, "database " + path +
                             " is locked by another program: waiting until it is free\n"
                             "database " + path + " is free again: writing on\n");
    } else {
      // Each row that did not fit is reported as what it met.
      size_t reported = 0;
      std::istringstream lines(console);
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("db exception: ")) continue;
        ++reported;
        EXPECT_NE(line.find("database or disk is full"), std::string::npos) << line;
      }
      EXPECT_EQ(reported, 3u) << console;
      EXPECT_EQ(console.find("waiting"), std::string::npos) << console;
    }
  }
}

// A lock that another program already holds when the first row comes for a
// run log does not hold up the producer (nor, under the registry's lock, every
// other file's): its writer makes the table once the lock goes, then the rows.
// The other program may go on from its lock to a write lock of its own, which
// is waited for as well. Once the stop's limit has passed, a lock that never
// goes is given up: the rows still to write fail or are dropped, and the stop
// ends.
TEST_F(DatabaseWriterTest, ARunLogHeldFromTheStartIsWaitedForByItsWriterUntilTheStopGivesUp) {
  const std::string name = "Hero-1.ascension-log.sqlite3";
  const std::string path = directoryForKind("sqlite3 log") + name;
  std::filesystem::create_directories(directoryForKind("sqlite3 log"));
  {
    DatabaseRegistry logs(DatabaseRegistry::Kind::kRunLog);
    Database other(path);
    runDbCommand(other, "BEGIN EXCLUSIVE;", {});
    runDbCommand(other, kPageloadsTableSql, {});
    ::testing::internal::CaptureStdout();
    std::atomic<int> submitted{0};
    std::jthread producer([&] {
      for (const char* text : {"one", "two", "three"}) {
        logs.submit(name, insertPageText(text));
        ++submitted;
      }
    });
    const bool in_time =
        eventually([&] { return submitted.load() == 3; }, std::chrono::seconds(5));
    const bool waited =
        eventually([&] { return logs.waitingForLock(name); }, std::chrono::seconds(20));
    // The table is there now, and readers may read, but not write.
    runDbCommand(other, "COMMIT;", {});
    runDbCommand(other, "BEGIN IMMEDIATE;", {});
    insertPageText("theirs")(other);
    runDbCommand(other, "COMMIT;", {});
    producer.join();
    logs.drainAndStop(std::chrono::seconds(10));
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(in_time) << "the producer waited for the lock";
    EXPECT_TRUE(waited);
    EXPECT_EQ(console.find("db exception"), std::string::npos) << console;
    Database reader(path, Database::Mode::kReadOnly);
    EXPECT_EQ(pageTexts(reader), (std::vector<std::string>{"theirs", "one", "two", "three"}));
  }

  DatabaseRegistry logs(DatabaseRegistry::Kind::kRunLog);
  auto submit = [&](DbAction a) { logs.submit(name, std::move(a)); };
  ::testing::internal::CaptureStdout();
  submitAndWait(submit, insertPageText("written"));
  Database other(path);
  runDbCommand(other, "BEGIN EXCLUSIVE;", {});
  auto waiting = queueWithResult(submit, insertPageText("waiting"));
  auto behind = queueWithResult(submit, insertPageText("behind"));
  logs.limitLockWaits(std::chrono::milliseconds(100));
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    logs.drainAndStop(std::chrono::seconds(60));
    stopped = true;
  });
  // Far less than the drain's own bound: the limit ended the wait.
  const bool in_time = eventually([&] { return stopped.load(); }, std::chrono::seconds(20));
  if (!in_time) runDbCommand(other, "ROLLBACK;", {});
  stopper.join();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(in_time) << "the stop waited for the lock";
  // The row waiting fails as a lock failure, or with its batch as dropped.
  EXPECT_ANY_THROW(waiting->get());
  EXPECT_ANY_THROW(behind->get());
  EXPECT_NE(console.find("database writer of " + name + " gave up waiting for the lock on " +
                         path + ": its actions still to run are dropped\n"),
            std::string::npos)
      << console;
  if (in_time) runDbCommand(other, "ROLLBACK;", {});
  EXPECT_EQ(pageTexts(other),
            (std::vector<std::string>{"theirs", "one", "two", "three", "written"}));
}

// What is not a regular file under the name of a database's journal fails the
// actions for that file at once, naming it: SQLite would wait on a FIFO there
// when it first reads the file (a run log's under the registry's lock, holding
// up every file's rows), and the stop with it, until some program wrote to it.
// The other files go on.
TEST_F(DatabaseWriterTest, AFifoUnderAJournalsNameFailsItsFilesActionsAndHoldsUpNoOtherFile) {
  using Kind = DatabaseRegistry::Kind;
  struct Row {
    Kind kind;
    const char* directory;
    const char* file;
  } rows[] = {
      {Kind::kRunLog, "sqlite3 log", "Hero-2.ascension-log.sqlite3"},
      {Kind::kState, "state", "character-Hero.state.sqlite3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::filesystem::create_directories(directoryForKind(row.directory));
    const std::string path = directoryForKind(row.directory) + row.file;
    {
      // A journal is read only beside a database that has pages.
      Database db(path);
      runDbCommand(db, "CREATE TABLE t(n);", {});
    }
    const std::string journal = path + "-journal";
    testing::makeFifo(journal);
    DatabaseRegistry registry(row.kind);
    std::string failure, other;
    ::testing::internal::CaptureStdout();
    const bool on_its_own = testing::endsWithoutAFifoWriter({journal}, [&] {
      try {
        submitAndWait([&](DbAction a) { registry.submit(row.file, std::move(a)); },
                      [](Database& db) { return runDbQuery(db, "SELECT count(*) FROM t;", {}); });
      } catch (const SqlError& e) {
        failure = e.what();
      }
      other = submitAndWait([&](DbAction a) { registry.submit("other.sqlite3", std::move(a)); },
                            [](Database& db) { return db.path(); });
    });
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(on_its_own) << "the open waited on the FIFO";
    EXPECT_EQ(failure, "SQLite open failed for " + path + ": its journal " + journal +
                           " is not a regular file");
    EXPECT_TRUE(other.ends_with("other.sqlite3")) << other;
    EXPECT_EQ(std::filesystem::status(journal).type(), std::filesystem::file_type::fifo);
  }
}

// A removal that fails is a file failure in the one form, naming the file.
TEST_F(DatabaseWriterTest, AHeldLogThatCannotBeRemovedFailsAsAFileFailure) {
  DatabaseRegistry registry(DatabaseRegistry::Kind::kRunLog);
  std::unique_ptr<DatabaseRegistry::FileHold> hold = registry.holdFileIfUnused("Hero-1.log");
  ASSERT_TRUE(hold);
  const std::string missing = dir_.file("missing") + "/Hero-1.log";
  try {
    hold->removeUnlessWritten(missing);
    ADD_FAILURE() << "removed";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "removeFile: " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace brassvane::state
