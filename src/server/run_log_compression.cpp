#include "server/run_log_compression.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/bzip2.h"
#include "core/character_file_name.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/settings.h"
#include "core/thread_registry.h"

namespace brassvane::server {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForReading(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error(path + ": openFile: " + std::strerror(errno));
  return f;
}

size_t readSome(std::FILE* f, char* buffer, size_t size, const std::string& path) {
  size_t n = std::fread(buffer, 1, size, f);
  if (n < size && std::ferror(f)) throw std::runtime_error(path + ": read: " + std::strerror(errno));
  return n;
}

// Raised from a pause when the program shuts down; ends the pass quietly.
struct PassStopped {};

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

class Pass {
 public:
  explicit Pass(const CompressionSettings& settings) : settings_(settings) {}

  void compressLog(const std::string& file_name) {
    namespace fs = std::filesystem;
    const std::string plain = filePathForKind("sqlite3 log", file_name);
    if (!fs::exists(plain)) return;
    const std::string compressed = plain + ".bz2";
    if (fs::exists(compressed)) {
      consoleLine("Error: " + printedText(compressed) + " already exists.");
      return;
    }
    // Waits for the rows already queued for this log, and keeps new ones from
    // reaching the file until the plain log is gone.
    std::shared_ptr<void> hold;
    if (settings_.holdRunLog) hold = settings_.holdRunLog(file_name);

    consoleLine("compressing " + plain);
    std::string data = compress(plain);
    const std::string directory = fs::path(plain).parent_path().string();
    writeFileViaTemp(compressed, directory, data, settings_.beforeStep);
    consoleLine("compressed " + plain);

    bool same = false;
    try {
      same = readsBackAs(compressed, plain);
    } catch (const PassStopped&) {
      // Not checked yet: removed, so that the next login compresses the log
      // again instead of finding a copy that it would never check.
      ::unlink(compressed.c_str());
      throw;
    }
    if (!same) {
      consoleLine("Error: compressed file is different from the original.");
      return;
    }
    consoleLine("compression ok, removing file " + plain);
    step("remove plain");
    if (::unlink(plain.c_str()) != 0) {
      throw std::runtime_error(plain + ": removeFile: " + std::strerror(errno));
    }
    syncDirectory(directory);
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

  // The whole compressed file in memory, made piece by piece with a pause after
  // each piece.
  std::string compress(const std::string& plain) {
    File in = openForReading(plain);
    std::string out;
    bzip2Compress(
        [&](char* buffer, size_t size) { return readSome(in.get(), buffer, size, plain); },
        [&](const char* data, size_t size) {
          out.append(data, size);
          pause();
        },
        kCompressedChunk);
    return out;
  }

  // Whether the compressed file, read back from the disk, decompresses to the
  // plain file byte for byte.
  bool readsBackAs(const std::string& compressed, const std::string& plain) {
    File packed = openForReading(compressed);
    File original = openForReading(plain);
    bool same = true;
    std::vector<char> expected;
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
    if (same) {
      char extra;
      same = readSome(original.get(), &extra, 1, plain) == 0;
    }
    return same;
  }

  const CompressionSettings& settings_;
};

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
  if (!runningPasses().enter(name)) return;
  struct Leave {
    const std::string& name;
    ~Leave() { runningPasses().leave(name); }
  } leave{name};
  Pass pass(settings);
  for (long long n = 1; n < ascension; ++n) {
    try {
      pass.compressLog(runLogFileName(name, n));
    } catch (const PassStopped&) {
      consoleLine("compression of " + runLogFileName(name, n) + " left for the next login");
      return;
    }
  }
}

}  // namespace brassvane::server
