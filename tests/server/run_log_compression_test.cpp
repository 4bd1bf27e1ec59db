// Run-log compression over real files in a temporary base directory: which logs
// are compressed and in what order, the checks that keep a plain log, a log
// still being written, stops, and a process killed at every step that changes
// the disk.
#include "server/run_log_compression.h"

#include <bzlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

#include "core/character_file_name.h"
#include "core/database.h"
#include "core/errors.h"
#include "core/io_error.h"
#include "core/platform.h"
#include "state/database_writer.h"
#include "support/fifo.h"
#include "support/page_texts.h"
#include "support/temp_dir.h"

namespace brassvane::server {
namespace {

namespace fs = std::filesystem;
using brassvane::testing::endsWithoutAFifoWriter;
using brassvane::testing::insertPageText;
using brassvane::testing::makeFifo;
using brassvane::testing::pageTexts;
using brassvane::testing::ScopedEnv;
using brassvane::testing::TempDir;

// A result without a value becomes an empty string, so a missing log looks like an empty one here.
// Tests that must tell them apart also ask fs::exists.
std::string readFile(const fs::path& path) { return readFileIfExists(path).value_or(""); }

void writeFile(const fs::path& path, const std::string& contents) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement; the file
  // is complete before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Decompressed by the library directly, not by the code under test.
std::string bunzip(const std::string& packed, size_t expected_size) {
  // The spare byte gives the library a non-empty buffer even for an expected size of 0, and lets
  // output one byte too long show up as a wrong size. Anything longer ends in an error code.
  std::string out(expected_size + 1, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffDecompress(out.data(), &size, const_cast<char*>(packed.data()),
                                      static_cast<unsigned int>(packed.size()), 0, 0);
  // The error comes back as text, so the caller's comparison fails and prints the code.
  if (rc != BZ_OK) return "<bzip2 error " + std::to_string(rc) + ">";
  out.resize(size);
  return out;
}

// Several compressed pieces' worth of bytes that do not compress away.
std::string logBytes(unsigned seed, size_t size) {
  std::mt19937 rng(seed);
  std::string bytes;
  // Each round adds its own offset and one random byte, and the last round may overshoot. For size
  // 100 the lengths run 7, 14, 22, 30 and so on to 94, then 102, so callers compare with the
  // string's own size, not the size they asked for.
  while (bytes.size() < size) {
    bytes += "row " + std::to_string(bytes.size()) + " ";
    bytes += static_cast<char>(rng() & 0xff);
  }
  return bytes;
}

// The console lines of a log compressed, checked and removed.
std::string compressedLines(const fs::path& log) {
  const std::string p = log.string();
  return "compressing " + p + "\ncompressed " + p + "\ncompression ok, removing file " + p + "\n";
}

// The console line of what stands under a log's name (or its copy's or its
// journal's) and is not a regular file.
std::string skippedLine(const fs::path& path) {
  return "skipping " + path.string() + ": not a regular file\n";
}

class RunLogCompressionTest : public ::testing::Test {
 protected:
  fs::path raw() const { return dir_.path() / "logs" / "raw"; }
  fs::path plain(long long n) const { return raw() / runLogFileName("Hero", n); }
  fs::path packed(long long n) const { return plain(n).string() + ".bz2"; }
  void writeLog(long long n, const std::string& bytes) {
    fs::create_directories(raw());
    writeFile(plain(n), bytes);
  }
  // The console lines of one pass.
  std::string pass(long long ascension, CompressionSettings settings = quick()) {
    ::testing::internal::CaptureStdout();
    compressOldLogs("Hero", ascension, settings);
    return ::testing::internal::GetCapturedStdout();
  }
  static CompressionSettings quick() {
    CompressionSettings s;
    s.pause = std::chrono::milliseconds(0);
    return s;
  }
  // A FIFO that nothing writes to.
  void fifo(const fs::path& path) {
    makeFifo(path);
    fifos_.push_back(path);
  }
  // The console lines of one pass among the FIFOs made, which it may neither
  // wait on nor fail over.
  std::string passAmongFifos(long long ascension) {
    std::string console, failure;
    EXPECT_TRUE(endsWithoutAFifoWriter(fifos_, [&] {
      ::testing::internal::CaptureStdout();
      try {
        compressOldLogs("Hero", ascension, quick());
      } catch (const std::exception& e) {
        failure = e.what();
      }
      console = ::testing::internal::GetCapturedStdout();
    })) << "the pass waited on a FIFO";
    EXPECT_EQ(failure, "");
    return console;
  }

  TempDir dir_;
  std::vector<fs::path> fifos_;
  // Reads dir_ while being constructed, so it has to stay declared after dir_.
  ScopedEnv env_{"BRASSVANE_DIRECTORY", dir_.path().c_str()};
};

TEST_F(RunLogCompressionTest, EarlierLogsBecomeBz2InOrderAndTheCurrentOneIsLeft) {
  const std::string one = logBytes(1, 3 * kCompressedChunk);
  const std::string three = logBytes(3, 100);
  const std::string four = logBytes(4, 100);
  writeLog(1, one);
  writeLog(3, three);
  writeLog(4, four);

  int pauses = 0;
  CompressionSettings settings = quick();
  settings.pauseOrStop = [&](std::chrono::milliseconds) {
    ++pauses;
    return false;
  };
  const std::string console = pass(4, settings);

  EXPECT_EQ(console, compressedLines(plain(1)) + compressedLines(plain(3)));
  EXPECT_FALSE(fs::exists(plain(1)));
  EXPECT_FALSE(fs::exists(plain(3)));
  EXPECT_EQ(bunzip(readFile(packed(1)), one.size()), one);
  EXPECT_EQ(bunzip(readFile(packed(3)), three.size()), three);
  EXPECT_FALSE(fs::exists(packed(2)));
  EXPECT_EQ(readFile(plain(4)), four);
  EXPECT_FALSE(fs::exists(packed(4)));
  // Paced: after each compressed piece and each piece read back.
  EXPECT_GE(pauses, 4);
  for (const auto& entry : fs::directory_iterator(raw())) {
    EXPECT_EQ(entry.path().filename().string().rfind("temp-file", 0), std::string::npos);
  }
}

TEST_F(RunLogCompressionTest, AHugeAscensionNumberTakesOnlyTheLogsThatExist) {
  const std::string low = logBytes(1, 100), high = logBytes(2, 100);
  writeLog(1, low);
  writeLog(1999999999, high);
  // Logs of other characters, and names that only look like this one's.
  const char* const others[] = {"Hero-2-3.ascension-log.sqlite3", "Heroine-1.ascension-log.sqlite3",
                                "Hero-007.ascension-log.sqlite3", "Hero-+8.ascension-log.sqlite3",
                                "Hero-9.ascension-log.sqlite3.gz",
                                "Hero-2-3.ascension-log.sqlite3.bz2.tmp"};
  for (const char* other : others) writeFile(raw() / other, "other");

  const std::string console = pass(2000000000);

  EXPECT_EQ(console, compressedLines(plain(1)) + compressedLines(plain(1999999999)));
  EXPECT_EQ(bunzip(readFile(packed(1)), low.size()), low);
  EXPECT_EQ(bunzip(readFile(packed(1999999999)), high.size()), high);
  for (const char* other : others) EXPECT_EQ(readFile(raw() / other), "other") << other;
}

TEST_F(RunLogCompressionTest, CopiesLeftBesideTheirLogsEmptyLogsAndFirstAscensions) {
  const std::string bytes = logBytes(5, 3 * kCompressedChunk);
  std::string good_copy;
  {
    // A copy that a pass killed after the rename left beside its log.
    writeLog(1, bytes);
    pass(2);
    good_copy = readFile(packed(1));
  }
  const std::string shorter_copy = good_copy.substr(0, good_copy.size() / 2);
  using Text = std::optional<std::string>;
  struct Row {
    const char* what;
    long long ascension;
    Text plainLog;
    Text existingCopy;
    Text unfinished;   // An unfinished copy that a killed pass left.
    const char* line;  // The console line that tells the outcome; nullptr: none.
    bool isError;
    bool onlyTheCopyStays;
  };
  const char* const ok = "compression ok, removing file ";
  const Row rows[] = {
      {"a checked copy beside its log", 2, bytes, good_copy, {}, ok, false, true},
      {"a copy of other contents", 2, bytes, "older copy", {}, "does not read back as", true, false},
      {"a cut-off copy", 2, bytes, shorter_copy, {}, "ends unexpectedly", true, false},
      {"a copy of a log that grew", 2, bytes + "x", good_copy, {}, "the plain log is longer", true,
       false},
      {"an unfinished copy", 2, bytes, {}, "half", ok, false, true},
      {"an unfinished copy beside a copy alone", 2, {}, good_copy, "half", nullptr, false, true},
      {"only the copy is left", 2, {}, good_copy, {}, nullptr, false, true},
      {"an empty log", 2, "", {}, {}, ok, false, true},
      {"first ascension", 1, bytes, {}, {}, nullptr, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(raw());
    fs::create_directories(raw());
    if (row.plainLog) writeLog(1, *row.plainLog);
    if (row.existingCopy) writeFile(packed(1), *row.existingCopy);
    const fs::path temp = packed(1).string() + kUnfinishedCopySuffix;
    if (row.unfinished) writeFile(temp, *row.unfinished);

    const std::string console = pass(row.ascension);

    if (row.line) {
      EXPECT_NE(console.find(row.line), std::string::npos) << console;
    }
    EXPECT_EQ(console.find("Error:") != std::string::npos, row.isError) << console;
    EXPECT_FALSE(fs::exists(temp));
    if (row.onlyTheCopyStays) {
      EXPECT_FALSE(fs::exists(plain(1)));
      const std::string expected = row.plainLog.value_or(bytes);
      EXPECT_EQ(bunzip(readFile(packed(1)), expected.size()), expected);
    } else {
      EXPECT_EQ(readFile(plain(1)), *row.plainLog);
      EXPECT_EQ(fs::exists(packed(1)), row.existingCopy.has_value());
      if (row.existingCopy) {
        EXPECT_EQ(readFile(packed(1)), *row.existingCopy);
      }
    }
  }
}

// What is not a regular file among the logs, under a log's name or its copy's,
// is named in one line and left as it is, and never read: a FIFO would hold
// the pass for ever, a folder would end it. A symbolic link counts as what it
// leads to.
TEST_F(RunLogCompressionTest, WhatIsNotARegularFileIsNamedAndSkippedAndTheLaterLogsAreCompressed) {
  fs::create_directories(raw());
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string bytes = logBytes(9, 2 * kCompressedChunk);
  writeLog(1, bytes);
  fifo(plain(2));
  fs::create_directory(plain(3));
  writeLog(4, bytes);
  fifo(packed(4));
  writeLog(5, bytes);
  fs::create_directory(packed(5));
  fifo(elsewhere / "fifo");
  fs::create_symlink(elsewhere / "fifo", plain(6));
  writeFile(elsewhere / "log", bytes);
  fs::create_symlink(elsewhere / "log", plain(7));
  writeLog(8, bytes);

  const std::string console = passAmongFifos(9);

  EXPECT_EQ(console, compressedLines(plain(1)) + skippedLine(plain(2)) + skippedLine(plain(3)) +
                         skippedLine(packed(4)) + skippedLine(packed(5)) + skippedLine(plain(6)) +
                         compressedLines(plain(7)) + compressedLines(plain(8)));
  for (long long n : {1, 7, 8}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(fs::exists(fs::symlink_status(plain(n))));
    EXPECT_TRUE(bunzip(readFile(packed(n)), bytes.size()) == bytes);
  }
  EXPECT_EQ(fs::status(plain(2)).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_directory(plain(3)));
  EXPECT_EQ(fs::status(packed(4)).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_directory(packed(5)));
  for (long long n : {4, 5}) EXPECT_TRUE(readFile(plain(n)) == bytes) << n;
  EXPECT_TRUE(fs::is_symlink(plain(6)));
  // The log a link led to stays where it was; only the link made way for the copy.
  EXPECT_TRUE(readFile(elsewhere / "log") == bytes);
  for (long long n : {2, 3, 6}) EXPECT_FALSE(fs::exists(packed(n))) << n;
  for (const auto& entry : fs::directory_iterator(raw())) {
    EXPECT_FALSE(entry.path().string().ends_with(kUnfinishedCopySuffix)) << entry.path();
  }
}

// The same holds for the journal beside a log, which SQLite reads when the
// pass looks for a cut-off transaction to roll back: a FIFO there would hold
// the pass, a folder end it.
TEST_F(RunLogCompressionTest, WhatIsNotARegularFileUnderALogsJournalNameIsNamedAndTheLogSkipped) {
  fs::create_directories(raw());
  const std::string bytes = logBytes(5, 2 * kCompressedChunk);
  auto beside = [&](long long n, const char* suffix) {
    return fs::path(plain(n).string() + suffix);
  };
  for (long long n = 1; n <= 3; ++n) writeLog(n, bytes);
  fifo(beside(1, "-journal"));
  fs::create_directory(beside(2, "-journal"));

  const std::string console = passAmongFifos(4);

  EXPECT_EQ(console, skippedLine(beside(1, "-journal")) + skippedLine(beside(2, "-journal")) +
                         compressedLines(plain(3)));
  for (long long n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(readFile(plain(n)) == bytes);
    EXPECT_FALSE(fs::exists(packed(n)));
  }
  EXPECT_TRUE(fs::is_directory(beside(2, "-journal")));
  for (const fs::path& path : fifos_) EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo);
  EXPECT_TRUE(bunzip(readFile(packed(3)), bytes.size()) == bytes);
}

// The first pass is parked inside its first pause while the second runs from start to end on the
// test's own thread. Two latches fix that order, so the outcome does not hang on timing.
TEST_F(RunLogCompressionTest, ASecondPassForTheCharacterReturnsAtOnce) {
  writeLog(1, logBytes(1, 1000));
  std::latch first_paused(1), second_done(1);
  CompressionSettings settings = quick();
  bool once = false;
  settings.pauseOrStop = [&](std::chrono::milliseconds) {
    // Later pauses must skip this block, since counting a latch down below zero is undefined
    // behaviour.
    if (!once) {
      once = true;
      first_paused.count_down();
      second_done.wait();
    }
    return false;
  };
  ::testing::internal::CaptureStdout();
  std::jthread first([&] { compressOldLogs("Hero", 2, settings); });
  first_paused.wait();
  // This call has to return while the first pass is still parked. If it waited for that pass
  // instead, second_done would never be counted down and the test would hang.
  compressOldLogs("Hero", 2, quick());  // Would compress the same log.
  EXPECT_TRUE(fs::exists(plain(1)));
  EXPECT_FALSE(fs::exists(packed(1)));
  second_done.count_down();
  first.join();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("Error:"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(plain(1)));
  EXPECT_TRUE(fs::exists(packed(1)));
}

TEST_F(RunLogCompressionTest, AStopEndsThePassAndLeavesTheLogAtHandAsItWas) {
  struct Row {
    const char* what;
    const char* stopAfterStep;  // The pass is told to stop once this step has come.
    long long leftLog;          // The log named in the console line.
  } rows[] = {
      {"while compressing", "write", 1},
      {"while checking the copy", "sync", 1},
      {"between logs", "remove plain", 2},
  };
  const std::string one = logBytes(1, 4 * kCompressedChunk), two = logBytes(2, 1000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(raw());
    writeLog(1, one);
    writeLog(2, two);
    CompressionSettings settings = quick();
    bool stopping = false;
    settings.beforeStep = [&](std::string_view step) { stopping = stopping || step == row.stopAfterStep; };
    settings.pauseOrStop = [&](std::chrono::milliseconds) { return stopping; };

    const std::string console = pass(3, settings);

    EXPECT_NE(console.find("compression of " + runLogFileName("Hero", row.leftLog) +
                           " left for the next login\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(readFile(plain(2)), two);
    EXPECT_FALSE(fs::exists(packed(2)));
    EXPECT_EQ(fs::exists(plain(1)), row.leftLog == 1);
    EXPECT_EQ(fs::exists(packed(1)), row.leftLog == 2);
    for (const auto& entry : fs::directory_iterator(raw())) {
      EXPECT_FALSE(entry.path().string().ends_with(kUnfinishedCopySuffix)) << entry.path();
    }
    // The next pass does the rest.
    pass(3);
    EXPECT_FALSE(fs::exists(plain(1)));
    EXPECT_FALSE(fs::exists(plain(2)));
    EXPECT_EQ(bunzip(readFile(packed(1)), one.size()), one);
    EXPECT_EQ(bunzip(readFile(packed(2)), two.size()), two);
  }
}

TEST_F(RunLogCompressionTest, ALogStillBeingWrittenIsLeftForTheNextLogin) {
  state::DatabaseRegistry logs(state::DatabaseRegistry::Kind::kRunLog);
  auto rowsOf = [](const fs::path& path) {
    Database db(path.string(), Database::Mode::kReadOnly);
    return pageTexts(db);
  };
  ::testing::internal::CaptureStdout();
  // Log 1 has its writer open; log 2 was written by an earlier run of the program.
  state::submitAndWait([&](DbAction a) { logs.submit(runLogFileName("Hero", 1), std::move(a)); },
                       insertPageText("open"));
  {
    state::DatabaseRegistry earlier(state::DatabaseRegistry::Kind::kRunLog);
    earlier.submit(runLogFileName("Hero", 2), insertPageText("earlier"));
    earlier.drainAndStop(std::chrono::seconds(10));
  }
  CompressionSettings settings = quick();
  settings.holdRunLog = [&](const std::string& name) -> std::unique_ptr<LogFileHold> {
    return logs.holdFileIfUnused(name);
  };
  compressOldLogs("Hero", 3, settings);
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(console.find("compression of " + runLogFileName("Hero", 1) +
                         " left for the next login\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(rowsOf(plain(1)), std::vector<std::string>{"open"});
  EXPECT_FALSE(fs::exists(packed(1)));
  EXPECT_FALSE(fs::exists(plain(2)));
  EXPECT_TRUE(fs::exists(packed(2)));

  // A row that comes for a log while it is compressed keeps the log plain and
  // whole, and drops the copy that lacks it.
  writeLog(4, "");
  fs::remove(plain(4));
  {
    state::DatabaseRegistry earlier(state::DatabaseRegistry::Kind::kRunLog);
    earlier.submit(runLogFileName("Hero", 4), insertPageText("before"));
    earlier.drainAndStop(std::chrono::seconds(10));
  }
  bool late_submitted = false;
  settings.beforeStep = [&](std::string_view step) {
    if (step == "remove plain" && !late_submitted) {
      late_submitted = true;
      logs.submit(runLogFileName("Hero", 4), insertPageText("late"));
    }
  };
  ::testing::internal::CaptureStdout();
  compressOldLogs("Hero", 5, settings);
  console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(late_submitted);
  EXPECT_NE(console.find("compression of " + runLogFileName("Hero", 4) +
                         " left for the next login\n"),
            std::string::npos)
      << console;
  // The log stays: no line says that it is removed.
  EXPECT_EQ(console.find("removing file"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(packed(4)));
  logs.drainAndStop(std::chrono::seconds(10));
  EXPECT_EQ(rowsOf(plain(4)), (std::vector<std::string>{"before", "late"}));
}

TEST_F(RunLogCompressionTest, AKillAtAnyStepIsFinishedByTheNextPass) {
  const std::string bytes = logBytes(7, 4 * kCompressedChunk);
  const char* const steps[] = {"create", "write", "sync", "rename", "sync folder",
                               "remove plain"};
  for (const char* target : steps) {
    SCOPED_TRACE(target);
    fs::remove_all(raw());
    writeLog(1, bytes);
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CompressionSettings settings = quick();
      int writes = 0;
      settings.beforeStep = [&](std::string_view step) {
        // The second piece: the copy is partly written.
        if (step == target && (step != "write" || ++writes == 2)) ::raise(SIGKILL);
      };
      try {
        compressOldLogs("Hero", 2, settings);
      } catch (...) {
      }
      ::_exit(0);  // Not killed: the step never came.
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(readFile(plain(1)), bytes);
    // Under its final name a copy is there whole or not at all.
    if (fs::exists(packed(1))) {
      EXPECT_EQ(bunzip(readFile(packed(1)), bytes.size()), bytes);
    }

    pass(2);
    EXPECT_FALSE(fs::exists(plain(1)));
    EXPECT_EQ(bunzip(readFile(packed(1)), bytes.size()), bytes);
    for (const auto& entry : fs::directory_iterator(raw())) {
      EXPECT_EQ(entry.path(), packed(1));
    }
  }
}

// A writer killed in the middle of a transaction leaves the log's journal beside
// it, and half the transaction in the log itself; only the journal makes the
// log whole again, so the copy must be made from the log rolled back.
TEST_F(RunLogCompressionTest, ALogKilledInTheMiddleOfATransactionIsCompressedRolledBack) {
  fs::create_directories(raw());
  const std::string row(1000, 'r');
  {
    Database db(plain(1).string());
    runDbCommand(db, "CREATE TABLE pageloads(pagetext TEXT)", {});
    runDbCommand(db, "BEGIN", {});
    for (int i = 0; i < 500; ++i) runDbCommand(db, "INSERT INTO pageloads VALUES(?)", {row});
    runDbCommand(db, "COMMIT", {});
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Database db(plain(1).string());
    // A small cache spills the changed pages into the log before any commit.
    runDbCommand(db, "PRAGMA cache_size=5", {});
    runDbCommand(db, "BEGIN", {});
    runDbCommand(db, "UPDATE pageloads SET pagetext = 'changed'", {});
    ::_exit(fs::exists(plain(1).string() + "-journal") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  pass(2);

  ASSERT_FALSE(fs::exists(plain(1)));
  EXPECT_FALSE(fs::exists(plain(1).string() + "-journal"));
  const fs::path unpacked = dir_.path() / "unpacked.sqlite3";
  writeFile(unpacked, bunzip(readFile(packed(1)), 1 << 20));
  Database db(unpacked.string(), Database::Mode::kReadOnly);
  EXPECT_EQ(runDbQuery(db, "PRAGMA integrity_check", {}).at(0).at(0).value(), "ok");
  std::vector<DbRow> rows = runDbQuery(db, "SELECT pagetext FROM pageloads", {});
  ASSERT_EQ(rows.size(), 500u);
  for (const DbRow& r : rows) ASSERT_EQ(r.at(0).value(), row);
}

// An unfinished copy that cannot be removed ends the pass with a file failure
// in the one form, naming the copy, before any log is touched.
TEST_F(RunLogCompressionTest, AnUnfinishedCopyThatCannotBeRemovedFailsAsAFileFailure) {
  writeLog(1, logBytes(1, 100));
  const std::string unfinished = packed(1).string() + kUnfinishedCopySuffix;
  fs::create_directories(fs::path(unfinished) / "in the way");
  ::testing::internal::CaptureStdout();
  try {
    compressOldLogs("Hero", 2, quick());
    ADD_FAILURE() << "no failure";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "removeFile: " + unfinished + ": Is a directory");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an IoError: " << e.what();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(plain(1)));
  EXPECT_FALSE(fs::exists(packed(1)));
}

}  // namespace
}  // namespace brassvane::server
