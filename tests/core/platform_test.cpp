#include "core/platform.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/io_error.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/zero_bomb.h"

namespace brassvane {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which lets callers poll for a file that
// does not exist yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::vector<std::string> tempFilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("temp-file", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(WriteFileViaTempTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  fs::path target = dir.path() / "map.state";
  // The old contents are far longer than the new 14 bytes, so a target overwritten in place
  // without truncation would show leftover bytes.
  writeFile(target, std::string(10000, 'o'));
  // The length is given because the text holds a zero byte: 3 letters, the zero, 8 letters, a
  // newline and one high byte make 14. Without it the string would end after "new".
  std::string contents("new\0contents\n\xe9", 14);
  writeFileViaTemp(target.string(), dir.path().string(), contents);
  EXPECT_EQ(readFile(target), contents);
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

TEST(WriteFileViaTempTest, ATakenTemporaryNameIsLeftAlone) {
  testing::TempDir dir;
  // Another writer holds the first name this process would try.
  fs::path taken = dir.path() / ("temp-file" + std::to_string(getpid()) + ".tmp");
  writeFile(taken, "another writer's half");
  writeFileViaTemp(dir.file("target"), dir.path().string(), "mine");
  EXPECT_EQ(readFile(dir.path() / "target"), "mine");
  EXPECT_EQ(readFile(taken), "another writer's half");
  // Exactly the foreign file may remain: it must not be removed, and the writer's own temporary
  // file must be gone.
  EXPECT_EQ(tempFilesIn(dir.path()), std::vector<std::string>{taken.filename().string()});
}

TEST(WriteFileViaTempTest, ConcurrentWritersOfOneTargetNeverMix) {
  testing::TempDir dir;
  fs::path target = dir.path() / "shared";
  const std::string a(200000, 'a');
  const std::string b(200000, 'b');
  constexpr int kRounds = 50;
  // Both threads wait here for each other, so that their rounds overlap instead of running one
  // after the other.
  std::latch start(2);
  std::vector<std::string> failures(2);
  auto writer = [&](int who, const std::string& contents) {
    start.arrive_and_wait();
    try {
      for (int i = 0; i < kRounds; ++i) {
        writeFileViaTemp(target.string(), dir.path().string(), contents);
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread function would end the whole process, so its text is kept
      // for the main thread. Each writer has its own slot, which is why no lock is needed.
      failures[who] = e.what();
    }
  };
  {
    // The jthreads join at the end of this block, so the failures and the target are read only
    // after both writers have finished.
    std::jthread t1(writer, 0, std::cref(a));
    std::jthread t2(writer, 1, std::cref(b));
  }
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  std::string result = readFile(target);
  EXPECT_TRUE(result == a || result == b) << "mixed contents of " << result.size() << " bytes";
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

TEST(WriteFileViaTempTest, FailureLeavesTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  fs::path busy = dir.path() / "busy";  // A target that is a non-empty directory.
  fs::create_directory(busy);
  writeFile(busy / "inside", "kept");
  fs::path existing = dir.path() / "existing";
  writeFile(existing, "old");
  struct Row {
    const char* name;
    fs::path target;
    fs::path directory;
  } rows[] = {
      {"target is a directory", busy, dir.path()},
      {"directory missing", existing, dir.path() / "missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(writeFileViaTemp(row.target.string(), row.directory.string(), "new"),
                 IoError);
    EXPECT_TRUE(tempFilesIn(dir.path()).empty());
  }
  EXPECT_EQ(readFile(busy / "inside"), "kept");
  EXPECT_EQ(readFile(existing), "old");
}

// Runs each test in a fresh working directory, where the working copy goes.
class UnpackCompressedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Moves back before dir_ is destroyed, so the process is not left standing in a directory that
  // is going away.
  void TearDown() override { fs::current_path(old_cwd_); }

  static std::string compress(const std::string& data) {
    // bzip2 asks for room of the input size plus one percent plus 600 bytes, so that
    // incompressible data fits too. For 700000 bytes that is 707600.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), 9, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("compression failed");
    out.resize(size);
    return out;
  }

  // Larger than any read or write chunk, and not all alike.
  static std::string sampleDatabaseBytes() {
    std::string data = "SQLite format 3";
    data.push_back('\0');
    unsigned int x = 12345;
    while (data.size() < 700000) {
      // A fixed starting value and unsigned arithmetic, which wraps by definition, give the same
      // bytes on every run.
      x = x * 1103515245u + 12345u;
      // Roughly one byte in seven varies and the rest are q, so the data compresses but is not
      // uniform.
      data.push_back(static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'q'));
    }
    return data;
  }

  testing::TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(UnpackCompressedLogTest, DecompressesOrCopies) {
  const std::string data = sampleDatabaseBytes();
  writeFile("log.sqlite3", data);
  writeFile("log.sqlite3.bz2", compress(data));
  // Two complete bzip2 streams back to back: a reader that stops at the first end of stream would
  // yield only "first part, ".
  writeFile("two-streams.bz2", compress("first part, ") + compress("second part"));
  struct Row {
    const char* name;
    std::string source;
    bool compressed;
    std::string expected;
  } rows[] = {
      {"bzip2", "log.sqlite3.bz2", true, data},
      {"streams one after the other", "two-streams.bz2", true, "first part, second part"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A longer earlier working copy must not leave bytes behind.
    writeFile("temp-logparse-file.sqlite3", std::string(data.size() + 5000, 'z'));
    EXPECT_EQ(unpackCompressedLog(row.source, row.compressed), "temp-logparse-file.sqlite3");
    EXPECT_EQ(readFile("temp-logparse-file.sqlite3"), row.expected);
  }
}

std::vector<std::string> namesIn(const std::string& path) {
  Database db(path, Database::Mode::kReadOnly);
  std::vector<std::string> out;
  // Each distinct n becomes one string with its row count, so 200 rows of old give the single
  // entry "old 200" and any uncommitted row would change the list.
  for (const DbRow& row : runDbQuery(db, "SELECT n, count(*) FROM t GROUP BY n;", {})) {
    out.push_back(row.at(0).value().value_or("<NULL>") + " " + row.at(1).value().value_or(""));
  }
  return out;
}

TEST_F(UnpackCompressedLogTest, PlainLogIsCopiedAsItsLastCommitWhileItsWriterIsMidTransaction) {
  {
    Database db("log.sqlite3");
    runDbCommand(db, "CREATE TABLE t(n TEXT, pad TEXT);", {});
    runDbCommand(db,
                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
                 "INSERT INTO t SELECT 'old', printf('%.*c', 2000, 'p') FROM c;",
                 {});
  }
  // A stale journal beside the working copy, and an old copy: neither may reach
  // the new one.
  writeFile("temp-logparse-file.sqlite3", std::string(70000, 'z'));
  writeFile("temp-logparse-file.sqlite3-journal", std::string(4096, 'j'));

  // The writer's change outgrows its page cache, so uncommitted pages are
  // already in the file (under an exclusive lock) when the copy starts: a byte
  // copy takes them, the backup waits for the lock.
  Database writer("log.sqlite3");
  runDbCommand(writer, "PRAGMA cache_size=2;", {});
  runDbCommand(writer, "BEGIN;", {});
  runDbCommand(writer, "UPDATE t SET n = 'uncommitted';", {});
  std::string copied;
  std::atomic<bool> copy_done{false};
  std::jthread copier([&] {
    copied = unpackCompressedLog("log.sqlite3", false);
    copy_done = true;
  });
  // Hold the transaction until the copier has the file open (or is already
  // through with it), so the copy starts while the uncommitted pages are there.
  const fs::path log = fs::absolute("log.sqlite3");
  auto openings = [&] {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == log) ++n;
    }
    return n;
  };
  testing::eventually([&] { return openings() >= 2 || copy_done; }, std::chrono::seconds(5));
  runDbCommand(writer, "ROLLBACK;", {});
  copier.join();
  EXPECT_EQ(copied, "temp-logparse-file.sqlite3");
  EXPECT_EQ(namesIn("temp-logparse-file.sqlite3"), (std::vector<std::string>{"old 200"}));
  EXPECT_FALSE(fs::exists("temp-logparse-file.sqlite3-journal"));
}

TEST_F(UnpackCompressedLogTest, BadInputIsAClearFailure) {
  std::string packed = compress(sampleDatabaseBytes());
  std::string flipped = packed;
  // Changes four bits of one byte in the middle and keeps the length, so the damage can be noticed
  // only from the contents.
  flipped[flipped.size() / 2] ^= 0x55;
  writeFile("garbage.bz2", "this is not compressed at all");
  writeFile("truncated.bz2", packed.substr(0, packed.size() / 2));
  writeFile("flipped.bz2", flipped);
  writeFile("empty.bz2", "");
  struct Row {
    const char* source;
    bool compressed;
    // Text that the message must contain. For the missing files it is the file name, so the
    // message has to say which file could not be opened.
    const char* detail;
  } rows[] = {
      {"garbage.bz2", true, "not bzip2 data"},
      {"truncated.bz2", true, "ends unexpectedly"},
      {"flipped.bz2", true, "corrupt"},
      {"empty.bz2", true, "ends unexpectedly"},
      {"missing.bz2", true, "missing.bz2"},
      {"missing.sqlite3", false, "missing.sqlite3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    try {
      unpackCompressedLog(row.source, row.compressed);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(row.detail), std::string::npos) << e.what();
    }
  }
}

TEST(LeavesEnoughFreeDiskTest, KeepsTheSmallerOfOneGigabyteAndFivePercentFree) {
  constexpr unsigned long long kGb = 1024ULL * 1024 * 1024;
  struct Row {
    const char* what;
    unsigned long long freeBytes, diskSize, toWrite;
    bool enough;
  } rows[] = {
      {"small disk: 5 % left exactly", kGb / 2 + 100, 10 * kGb, 100, true},
      {"small disk: a byte less than 5 % left", kGb / 2 + 100, 10 * kGb, 101, false},
      {"20 GB disk: 5 % is 1 GB", kGb + 1, 20 * kGb, 1, true},
      {"large disk: 1 GB left exactly", kGb + 10, 100 * kGb, 10, true},
      {"large disk: a byte less than 1 GB left", kGb + 10, 100 * kGb, 11, false},
      {"already below 5 %, above 1 GB", 2 * kGb, 100 * kGb, 0, true},
      {"4 TB disk, a small log", 2 * kGb, 4096 * kGb, 1024, true},
      {"more to write than is free", 100, 10 * kGb, 200, false},
      {"nothing to write", kGb, kGb, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(leavesEnoughFreeDisk(row.freeBytes, row.diskSize, row.toWrite), row.enough);
  }
}

TEST_F(UnpackCompressedLogTest, ACopyThatWouldFillTheDiskStopsAndIsRemoved) {
  const std::string data = sampleDatabaseBytes();
  writeFile("log.sqlite3", data);
  writeFile("bomb.bz2", testing::zeroBomb(4));
  struct Row {
    const char* source;
    bool compressed;
    const char* freeBytesAboveTheLimit;  // On a 100 GB disk, whose limit is 1 GB.
  } rows[] = {
      {"bomb.bz2", true, "8388608"},
      {"log.sqlite3", false, "699999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    const std::string free_bytes =
        std::to_string((1ULL << 30) + std::stoull(row.freeBytesAboveTheLimit));
    testing::ScopedEnv disk("BRASSVANE_TEST_DISK_SPACE", (free_bytes + "/107374182400").c_str());
    try {
      unpackCompressedLog(row.source, row.compressed);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("unpackCompressedLog: ") + row.source +
                                                ": stopped: the working copy would leave less free "
                                                "disk space than the smaller of 1 GB and 5 % of the disk",
                                            0),
                0u)
          << e.what();
    }
    EXPECT_FALSE(fs::exists("temp-logparse-file.sqlite3"));
  }
  // With room for it the same copy is made.
  testing::ScopedEnv disk("BRASSVANE_TEST_DISK_SPACE", "1073741824000/10737418240000");
  writeFile("log.sqlite3.bz2", compress(data));
  EXPECT_EQ(readFile(unpackCompressedLog("log.sqlite3.bz2", true)), data);
}

TEST(RunIgnoringSigPipeTest, WriteToClosedSocketFailsWithEpipe) {
  // With the default action the signal would kill the test program at the write. The lambda's
  // return value comes back through the helper, with -1 marking a failed setup.
  int result = runIgnoringSigPipe([] {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    close(fds[1]);
    errno = 0;
    ssize_t n = write(fds[0], "x", 1);
    // Saved before the close, which may set errno itself.
    int err = errno;
    close(fds[0]);
    return n < 0 ? err : 0;
  });
  // Still running: the signal did not end the process.
  EXPECT_EQ(result, EPIPE);
  EXPECT_THROW(runIgnoringSigPipe([]() -> int { throw std::logic_error("passes"); }),
               std::logic_error);
}

// True while the process has any child, running or finished but not yet reaped. Once there is
// none, waitid fails with ECHILD. It looks at all children, not only the one a test started.
bool haveChildren() {
  siginfo_t info{};
  // WNOWAIT leaves a finished child for its reaper.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(LaunchBrowserTest, StartsXdgOpenWithTheUrlAndReapsIt) {
  testing::TempDir dir;
  fs::path release = dir.path() / "release";
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  fs::path args = dir.path() / "args";
  // A file descriptor that a plain spawn would hand down.
  int inherited = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(inherited, 3);
  std::string script = "#!/bin/sh\n"
                       "if [ -e /proc/$$/fd/" + std::to_string(inherited) + " ]; then fd=open;"
                       " else fd=closed; fi\n"
                       "printf '%s\\n' \"$#\" \"$@\" \"$fd\" end > '" + args.string() + "'\n"
                       "read line < '" + release.string() + "'\n";
  writeFile(dir.path() / "xdg-open", script);
  fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", dir.path().c_str());

  launchBrowser(18481);
  // Returned while the command still waits on the fifo.
  ASSERT_TRUE(testing::eventually([&] {
    std::string s = readFile(args);
    return s.size() >= 4 && s.compare(s.size() - 4, 4, "end\n") == 0;
  }));
  close(inherited);
  EXPECT_EQ(readFile(args), "1\nhttp://localhost:18481/\nclosed\nend\n");

  int w = open(release.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "go\n", 3), 3);
  close(w);
  EXPECT_TRUE(testing::eventually([] { return !haveChildren(); })) << "xdg-open was not reaped";
}

TEST(LaunchBrowserTest, MissingXdgOpenIsNotRaised) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().c_str());
  // With an empty directory as PATH there is no command to find, and the caller must not notice.
  EXPECT_NO_THROW(launchBrowser(18481));
}

}  // namespace
}  // namespace brassvane
