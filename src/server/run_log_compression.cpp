#include "server/run_log_compression.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/bzip2.h"
#include "core/character_file_name.h"
#include "core/console.h"
#include "core/database.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/io_error.h"
#include "core/printed_form.h"
#include "core/settings.h"
#include "core/thread_registry.h"

namespace brassvane::server {

namespace {

size_t readSome(std::FILE* f, char* buffer, size_t size, const std::string& path) {
  size_t n = std::fread(buffer, 1, size, f);
  if (n < size && std::ferror(f)) throw fileError("read", path, errno);
  return n;
}

void writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Raised from a pause when the program shuts down; ends the pass quietly.
struct PassStopped {};

// Raised for a log, or its copy, that is not a regular file (a FIFO, a folder):
// the pass names it and goes on with the next log.
struct NotARegularFile {
  std::string path;
};

// Only a regular file is read as a log or a copy: a FIFO would hold the pass
// until some program writes to it, a folder fails at its first read.
File openLogFile(const std::string& path) {
  std::optional<File> file = openRegularFile(path);
  if (!file) throw NotARegularFile{path};
  return std::move(*file);
}

// The characters whose pass is running. Two logins in a row must not work on the
// same log at once: the second pass leaves it all to the first.
class RunningPasses {
 public:
  bool enter(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.insert(name).second;
  }
  void leave(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.erase(name);
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;  // Guarded by mu_.
};

RunningPasses& runningPasses() {
  static RunningPasses passes;
  return passes;
}

constexpr const char* kRunLogKind = "sqlite3 log";

void leftForNextLogin(const std::string& file_name) {
  consoleLine("compression of " + file_name + " left for the next login");
}

// A writer killed inside a transaction leaves part of it in the log and the old
// pages in the journal beside it. SQLite rolls the journal back at the first
// read; a copy taken before that would hold a log that nothing can mend.
void rollBackCutOffTransaction(const std::string& plain) {
  if (!std::filesystem::exists(plain + "-journal")) return;
  // SQLite reads the journal: a FIFO there would hold the pass as one under
  // the log's own name would, and a folder would end it.
  if (std::optional<std::string> odd = journalNotARegularFile(plain)) throw NotARegularFile{*odd};
  Database db(plain);
  runDbQuery(db, "SELECT count(*) FROM sqlite_master", {});
  db.close();
}

class Pass {
 public:
  Pass(const CompressionSettings& settings, std::string directory)
      : settings_(settings), directory_(std::move(directory)) {}

  void compressLog(const std::string& file_name) {
    namespace fs = std::filesystem;
    const std::string plain = filePathForKind(kRunLogKind, file_name);
    if (!fs::exists(plain)) return;
    if (!fs::is_regular_file(plain)) throw NotARegularFile{plain};
    const std::string compressed = plain + ".bz2";
    if (fs::exists(compressed) && !fs::is_regular_file(compressed)) {
      throw NotARegularFile{compressed};
    }
    // Keeps new rows from reaching the file until the plain log is gone. A log
    // with an open writer gets rows at any moment: compressed now, it would go
    // on in a plain file beside its copy.
    std::unique_ptr<LogFileHold> hold;
    if (settings_.holdRunLog) {
      hold = settings_.holdRunLog(file_name);
      if (!hold) {
        leftForNextLogin(file_name);
        return;
      }
    }
    rollBackCutOffTransaction(plain);
    if (fs::exists(compressed)) {
      // Left by a pass that ended after the rename: the copy is checked again
      // before the log goes.
      std::string difference = differenceBetween(compressed, plain);
      if (!difference.empty()) {
        consoleLine("Error: " + printedText(compressed) + " does not read back as " +
                    printedText(plain) + " (" + difference + "); both are kept.");
        return;
      }
      removePlain(file_name, plain, compressed, hold.get());
      return;
    }

    consoleLine("compressing " + plain);
    const std::string temp = compressed + kUnfinishedCopySuffix;
    try {
      writeCompressed(plain, temp);
      consoleLine("compressed " + plain);
      if (!differenceBetween(temp, plain).empty()) {
        ::unlink(temp.c_str());
        consoleLine("Error: compressed file is different from the original.");
        return;
      }
      step("rename");
      if (::rename(temp.c_str(), compressed.c_str()) != 0) {
        throw fileError("renameFile", temp, errno);
      }
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    step("sync folder");
    syncDirectory(directory_);
    removePlain(file_name, plain, compressed, hold.get());
  }

  // True when the program is shutting down.
  bool stopRequested() {
    return settings_.pauseOrStop && settings_.pauseOrStop(std::chrono::milliseconds(0));
  }

 private:
  void step(std::string_view name) {
    if (settings_.beforeStep) settings_.beforeStep(name);
  }

  void pause() {
    if (settings_.pauseOrStop) {
      if (settings_.pauseOrStop(settings_.pause)) throw PassStopped{};
    } else if (settings_.pause.count() > 0) {
      std::this_thread::sleep_for(settings_.pause);
    }
  }

  void removePlain(const std::string& file_name, const std::string& plain,
                   const std::string& compressed, LogFileHold* hold) {
    step("remove plain");
    if (hold) {
      if (!hold->removeUnlessWritten(plain)) {
        // Rows came for the log during the pass: the copy lacks them.
        if (::unlink(compressed.c_str()) != 0) {
          throw fileError("removeFile", compressed, errno);
        }
        leftForNextLogin(file_name);
        syncDirectory(directory_);
        return;
      }
    } else if (::unlink(plain.c_str()) != 0) {
      throw fileError("removeFile", plain, errno);
    }
    // Only now: a log kept because rows came for it was not removed.
    consoleLine("compression ok, removing file " + plain);
    syncDirectory(directory_);
  }

  // The compressed copy streamed to `temp` piece by piece, with a pause after
  // each piece, and synced.
  void writeCompressed(const std::string& plain, const std::string& temp) {
    File in = openLogFile(plain);
    step("create");
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) throw fileError("openFile", temp, errno);
    bzip2Compress(
        [&](char* buffer, size_t size) { return readSome(in.get(), buffer, size, plain); },
        [&](const char* data, size_t size) {
          step("write");
          writeAll(out.get(), data, size, temp);
          pause();
        },
        kCompressedChunk);
    step("sync");
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
      throw fileError("write", temp, errno);
    }
  }

  // Empty when the compressed file, read back from the disk, decompresses to the
  // plain file byte for byte; else what differs.
  std::string differenceBetween(const std::string& compressed, const std::string& plain) {
    File packed = openLogFile(compressed);
    File original = openLogFile(plain);
    bool same = true;
    std::vector<char> expected;
    try {
      bzip2Decompress(
          [&](char* buffer, size_t size) {
            size_t n = readSome(packed.get(), buffer, std::min(size, kReadBackChunk), compressed);
            if (n > 0) pause();
            return n;
          },
          [&](const char* data, size_t size) {
            if (!same) return;
            expected.resize(size);
            size_t n = readSome(original.get(), expected.data(), size, plain);
            same = n == size && std::memcmp(expected.data(), data, size) == 0;
          },
          "compressed file " + compressed);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    if (!same) return "the contents differ";
    char extra;
    if (readSome(original.get(), &extra, 1, plain) != 0) return "the plain log is longer";
    return "";
  }

  const CompressionSettings& settings_;
  const std::string directory_;
};

// The ascension number of a run log or its copy of the character, or nothing.
std::optional<long long> logNumberOf(const std::string& name, std::string file_name) {
  if (file_name.ends_with(".bz2")) file_name.resize(file_name.size() - 4);
  const std::string_view suffix = ".ascension-log.sqlite3";
  if (!file_name.ends_with(suffix)) return std::nullopt;
  const std::string stem = file_name.substr(0, file_name.size() - suffix.size());
  const size_t dash = stem.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  long long n = 0;
  const char* first = stem.data() + dash + 1;
  const char* last = stem.data() + stem.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  // Also refuses other spellings of the number ("007", "+7").
  if (runLogFileName(name, n) != file_name) return std::nullopt;
  return n;
}

std::chrono::milliseconds pauseSetting() {
  std::optional<long long> ms = numberSetting(kCompressionPauseSetting);
  return ms ? std::chrono::milliseconds(*ms) : CompressionSettings{}.pause;
}

}  // namespace

CompressionSettings compressionSettingsFor(const RefType& ref) {
  CompressionSettings settings;
  settings.pause = pauseSetting();
  if (ref.globalStuff && ref.globalStuff->pageThreads) {
    std::shared_ptr<ThreadRegistry> threads = ref.globalStuff->pageThreads;
    settings.pauseOrStop = [threads](std::chrono::milliseconds pause) {
      return threads->waitForStop(pause);
    };
  }
  if (ref.otherStuff && ref.otherStuff->sessionData) {
    settings.holdRunLog = ref.otherStuff->sessionData->holdLogDatabaseFile;
  }
  return settings;
}

void compressOldLogs(const std::string& name, long long ascension,
                     const CompressionSettings& settings) {
  namespace fs = std::filesystem;
  if (!runningPasses().enter(name)) return;
  struct Leave {
    const std::string& name;
    ~Leave() { runningPasses().leave(name); }
  } leave{name};
  const std::string directory = directoryForKind(kRunLogKind);
  std::set<long long> logs;
  std::vector<fs::path> unfinished;
  std::error_code missing;
  for (const auto& item : fs::directory_iterator(directory, missing)) {
    std::string file_name = item.path().filename().string();
    const bool temp = file_name.ends_with(std::string(".bz2") + kUnfinishedCopySuffix);
    if (temp) file_name.resize(file_name.size() - std::strlen(kUnfinishedCopySuffix));
    std::optional<long long> n = logNumberOf(name, file_name);
    if (!n) continue;
    if (temp) {
      unfinished.push_back(item.path());
    } else if (*n < ascension) {
      logs.insert(*n);
    }
  }
  // No folder: no logs yet.
  if (missing) return;
  for (const fs::path& path : unfinished) {
    consoleLine("removing unfinished copy " + path.string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw fileError("removeFile", path.string(), errno);
    }
  }
  if (!unfinished.empty()) syncDirectory(directory);
  Pass pass(settings, directory);
  for (long long n : logs) {
    const std::string file_name = runLogFileName(name, n);
    try {
      if (pass.stopRequested()) throw PassStopped{};
      pass.compressLog(file_name);
    } catch (const PassStopped&) {
      leftForNextLogin(file_name);
      return;
    } catch (const NotARegularFile& odd) {
      consoleLine("skipping " + odd.path + ": not a regular file");
    }
  }
}

}  // namespace brassvane::server
