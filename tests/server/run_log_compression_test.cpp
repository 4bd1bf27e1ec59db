// Run-log compression over real files in a temporary base directory: which logs
// are compressed and in what order, the checks that keep a plain log, the run-log
// writer that must be closed first, and a process killed at every step that
// changes the disk.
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
#include "core/platform.h"
#include "state/database_writer.h"
#include "support/temp_dir.h"

namespace brassvane::server {
namespace {

namespace fs = std::filesystem;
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

// Points the base directory at a temporary one, so that compressOldLogs finds the logs written
// here under logs/raw. Logs belong to the character Hero and are told apart by ascension number; a
// test writes them, runs one or more passes and then looks at the disk and the console.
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
    // No waiting between pieces, which keeps the tests quick; a test that needs to observe or stop
    // the pacing sets pauseOrStop itself.
    s.pause = std::chrono::milliseconds(0);
    return s;
  }

  TempDir dir_;
  // Reads dir_ while being constructed, so it has to stay declared after dir_.
  ScopedEnv env_{"BRASSVANE_DIRECTORY", dir_.path().c_str()};
};

TEST_F(RunLogCompressionTest, EarlierLogsBecomeBz2InOrderAndTheCurrentOneIsLeft) {
  const std::string one = logBytes(1, 3 * kCompressedChunk);
  const std::string three = logBytes(3, 100);
  const std::string four = logBytes(4, 100);
  // Number 2 is left out on purpose: the pass has to step over the gap to reach 3, without a
  // console line or a copy for it.
  writeLog(1, one);
  writeLog(3, three);
  writeLog(4, four);

  int pauses = 0;
  CompressionSettings settings = quick();
  settings.pauseOrStop = [&](std::chrono::milliseconds) {
    ++pauses;
    // False lets the pass go on; true would end it early.
    return false;
  };
  const std::string console = pass(4, settings);

  const std::string p1 = plain(1).string(), p3 = plain(3).string();
  EXPECT_EQ(console, "compressing " + p1 + "\ncompressed " + p1 +
                         "\ncompression ok, removing file " + p1 + "\ncompressing " + p3 +
                         "\ncompressed " + p3 + "\ncompression ok, removing file " + p3 + "\n");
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
    // rfind with position 0 matches only at the start of the name, so npos means that this entry
    // is no leftover working file.
    EXPECT_EQ(entry.path().filename().string().rfind("temp-file", 0), std::string::npos);
  }
}

TEST_F(RunLogCompressionTest, ExistingCopiesEmptyLogsAndFirstAscensions) {
  struct Row {
    const char* what;
    long long ascension;
    bool plainLog;
    const char* existingCopy;  // nullptr: none.
    bool compressed;           // The plain log is replaced by its copy.
  };
  // The third row shows that an empty log is still compressed, into a copy that unpacks to
  // nothing. In the last row log 1 is the current one, so it stays.
  const Row rows[] = {
      {"a copy already there", 2, true, "older copy", false},
      {"only the copy is left", 2, false, "older copy", false},
      {"an empty log", 2, true, nullptr, true},
      {"first ascension", 1, true, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows use log 1, so what the row before left behind has to go first.
    fs::remove_all(raw());
    fs::create_directories(raw());
    if (row.plainLog) writeLog(1, "");
    if (row.existingCopy) writeFile(packed(1), row.existingCopy);

    const std::string console = pass(row.ascension);

    const std::string p = plain(1).string();
    if (row.compressed) {
      EXPECT_EQ(console, "compressing " + p + "\ncompressed " + p +
                             "\ncompression ok, removing file " + p + "\n");
      EXPECT_FALSE(fs::exists(plain(1)));
      // An expected size of 0 still goes through the decompressor, so the copy has to be a valid
      // bzip2 stream and not just an empty file.
      EXPECT_EQ(bunzip(readFile(packed(1)), 0), "");
    } else if (row.plainLog && row.existingCopy) {
      // With both forms present the pass reports the clash and changes neither file.
      EXPECT_EQ(console, "Error: \"" + packed(1).string() + "\" already exists.\n");
      EXPECT_TRUE(fs::exists(plain(1)));
      EXPECT_EQ(readFile(packed(1)), row.existingCopy);
    } else {
      // Two rows end here: only a copy, and only the current log. Neither has anything to
      // compress, so the pass stays silent.
      EXPECT_EQ(console, "");
      EXPECT_EQ(fs::exists(plain(1)), row.plainLog);
    }
  }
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

TEST_F(RunLogCompressionTest, AStopWhileCheckingKeepsThePlainLogAndNoUncheckedCopy) {
  const std::string bytes = logBytes(1, 1000);
  writeLog(1, bytes);
  CompressionSettings settings = quick();
  bool written = false;
  // Once the rename step is announced the flag stays set, so the pauses during compression let the
  // pass go on and the first pause after that step stops it.
  settings.beforeStep = [&](std::string_view step) { written = written || step == "rename"; };
  settings.pauseOrStop = [&](std::chrono::milliseconds) { return written; };
  const std::string console = pass(2, settings);
  EXPECT_NE(console.find("left for the next login"), std::string::npos) << console;
  EXPECT_EQ(readFile(plain(1)), bytes);
  EXPECT_FALSE(fs::exists(packed(1)));
  // The next pass compresses it.
  pass(2);
  EXPECT_FALSE(fs::exists(plain(1)));
  EXPECT_EQ(bunzip(readFile(packed(1)), bytes.size()), bytes);
}

TEST_F(RunLogCompressionTest, AnOpenWriterIsClosedAfterItsRowsAndLaterRowsAreKept) {
  state::DatabaseRegistry logs(state::DatabaseRegistry::Kind::kRunLog);
  const std::string file = runLogFileName("Hero", 1);
  auto insert = [](const std::string& text) {
    return [text](Database& db) {
      runDbCommand(db,
                   "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) "
                   "VALUES ('t', 's', 'i', 'u', ?);",
                   {text});
    };
  };
  ::testing::internal::CaptureStdout();
  // The rows are only queued, so the writer may still be busy with them when the pass begins.
  for (int i = 0; i < 50; ++i) logs.submit(file, insert("queued " + std::to_string(i)));

  CompressionSettings settings = quick();
  bool late_submitted = false;
  settings.holdRunLog = [&](const std::string& name) -> std::shared_ptr<void> {
    // The hold is handed over as an untyped shared pointer: the pass needs to know nothing of its
    // type, and dropping the last reference ends the hold.
    return std::make_shared<state::DatabaseRegistry::FileHold>(logs.holdFileClosed(name));
  };
  settings.beforeStep = [&](std::string_view step) {
    // A late row while the log is being replaced: it must wait, not be lost.
    if (step == "remove plain" && !late_submitted) {
      late_submitted = true;
      // The row is submitted from inside a step of the pass, so submit must queue it and return;
      // waiting here for the hold to end would block the pass that has to end it.
      logs.submit(file, insert("late"));
    }
  };
  compressOldLogs("Hero", 2, settings);
  ::testing::internal::GetCapturedStdout();

  // Without this check the test could go on although the step that submits the late row never
  // came.
  ASSERT_TRUE(late_submitted);
  // The copy holds every queued row: the writer had finished before it was read.
  const std::string copy = bunzip(readFile(packed(1)), 1 << 20);
  fs::path restored = dir_.path() / "restored.sqlite3";
  writeFile(restored, copy);
  {
    Database db(restored.string());
    auto rows = runDbQuery(db, "SELECT count(*) FROM pageloads WHERE pagetext LIKE 'queued %';", {});
    EXPECT_EQ(rows.at(0).at(0).value(), std::optional<std::string>("50"));
  }
  // The late row went to a log made anew once the hold ended.
  logs.drainAndStop(std::chrono::seconds(10));
  // Opened only after the registry has drained, so the late row is on disk. Finding it alone shows
  // that this is a new file and that the fifty earlier rows live only in the copy.
  Database db(plain(1).string());
  auto rows = runDbQuery(db, "SELECT pagetext FROM pageloads;", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(0).value(), std::optional<std::string>("late"));
}

TEST_F(RunLogCompressionTest, AKillAtAnyStepLeavesThePlainLogAndNoPartialCopy) {
  const std::string bytes = logBytes(7, 4 * kCompressedChunk);
  const char* const steps[] = {"create", "write", "sync", "rename", "sync folder",
                               "remove plain"};
  for (const char* target : steps) {
    SCOPED_TRACE(target);
    fs::remove_all(raw());
    writeLog(1, bytes);
    // The child inherits a copy of the stdio buffers; flushing them first keeps pending output
    // from being written twice.
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CompressionSettings settings = quick();
      settings.beforeStep = [target](std::string_view step) {
        // SIGKILL cannot be caught, so no destructor or handler tidies up and the disk stays as it
        // was just before the target step.
        if (step == target) ::raise(SIGKILL);
      };
      // No exception may carry the child back into the test framework, and _exit skips the
      // destructors that belong to the parent, such as that of the temporary directory.
      try {
        compressOldLogs("Hero", 2, settings);
      } catch (...) {
      }
      ::_exit(0);  // Not killed: the step never came.
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that never reached the target step exits with 0 and fails here, so a misspelt or
    // dropped step name cannot pass unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(readFile(plain(1)), bytes);
    // Under its final name a copy is there whole or not at all.
    if (fs::exists(packed(1))) {
      EXPECT_EQ(bunzip(readFile(packed(1)), bytes.size()), bytes);
    }
    // The hook runs before its step, so a kill at "rename" still finds no copy under the final
    // name; only the two steps after it do.
    const bool renamed = std::string(target) == "sync folder" || std::string(target) == "remove plain";
    EXPECT_EQ(fs::exists(packed(1)), renamed);
  }
}

}  // namespace
}  // namespace brassvane::server
