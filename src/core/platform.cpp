#include "core/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/bzip2.h"
#include "core/database.h"
#include "core/file_handle.h"
#include "core/io_error.h"
#include "core/settings.h"

extern char** environ;

namespace brassvane {

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Waits for started child processes so that none stays a zombie. Each child is
// watched by its own thread, which ends when the child ends or when the reaper is
// destroyed at exit (a child still running then is left to the system, so a
// browser kept open never delays shutdown).
class ChildReaper {
 public:
  static ChildReaper& instance() {
    static ChildReaper reaper;
    return reaper;
  }

  void watch(pid_t pid) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::lock_guard lock(mu_);
    std::erase_if(watchers_, [](const Watcher& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([this, pid, fd = std::move(pidfd), done]() mutable {
      pthread_setname_np(pthread_self(), "child-reaper");
      wait(pid, fd);
      done->store(true);
    });
    watchers_.push_back(Watcher{std::move(done), std::move(thread)});
  }

  ~ChildReaper() {
    std::uint64_t one = 1;
    if (stop_.valid()) (void)::write(stop_.get(), &one, sizeof one);
    std::lock_guard lock(mu_);
    watchers_.clear();  // Joins every watcher.
  }

 private:
  struct Watcher {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  ChildReaper() : stop_(eventfd(0, EFD_CLOEXEC)) {}

  void wait(pid_t pid, const Fd& pidfd) {
    if (pidfd.valid() && stop_.valid()) {
      pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      while (true) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents) break;
      }
    }
    // Without a process descriptor this blocks until the child ends.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  Fd stop_;  // Written once at destruction to end the watchers.
  std::mutex mu_;
  std::vector<Watcher> watchers_;  // Guarded by mu_. Last: joined first.
};

void writeAll(std::FILE* out, const char* data, size_t size, const std::string& path) {
  if (size && std::fwrite(data, 1, size, out) != size) throw fileError("write", path, errno);
}

// Test-only: "<free bytes>/<disk bytes>" stands for the disk of the working
// copy, whose free space then goes down by what the copy writes.
constexpr const char* kTestDiskSpaceVar = "BRASSVANE_TEST_DISK_SPACE";

// Refuses a chunk of the working copy that would leave too little free disk.
class FreeDiskGuard {
 public:
  FreeDiskGuard(std::string folder, std::string what)
      : folder_(std::move(folder)), what_(std::move(what)) {
    if (std::optional<std::string> text = getEnvironmentValue(kTestDiskSpaceVar)) {
      unsigned long long free_bytes = 0, disk_size = 0;
      char rest = 0;
      if (std::sscanf(text->c_str(), "%llu/%llu%c", &free_bytes, &disk_size, &rest) != 2) {
        throw std::runtime_error(std::string(kTestDiskSpaceVar) + ": not <free>/<size>");
      }
      test_disk_ = {free_bytes, disk_size};
    }
  }

  void beforeWriting(size_t size) {
    auto [free_bytes, disk_size] = reading();
    if (!leavesEnoughFreeDisk(free_bytes, disk_size, size)) {
      throw std::runtime_error(
          what_ + ": stopped: the working copy would leave less free disk space than the smaller "
                  "of 1 GB and 5 % of the disk (" +
          std::to_string(free_bytes / (1024 * 1024)) + " MB free of " +
          std::to_string(disk_size / (1024 * 1024)) + " MB, " + std::to_string(written_) +
          " bytes written)");
    }
    written_ += size;
  }

 private:
  std::pair<unsigned long long, unsigned long long> reading() const {
    if (test_disk_) {
      auto [free_bytes, disk_size] = *test_disk_;
      return {free_bytes > written_ ? free_bytes - written_ : 0, disk_size};
    }
    struct statvfs disk {};
    if (::statvfs(folder_.c_str(), &disk) != 0) {
      throw fileError("statvfs", folder_, errno);
    }
    return {static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize,
            static_cast<unsigned long long>(disk.f_blocks) * disk.f_frsize};
  }

  std::string folder_;
  std::string what_;
  std::optional<std::pair<unsigned long long, unsigned long long>> test_disk_;
  unsigned long long written_ = 0;
};

// A run log that is not a regular file is never read: a FIFO would hold the
// page worker, and every page behind it, until some program writes to it.
IoError notARegularFile(const std::string& path) {
  return IoError("openFile: " + path + ": not a regular file");
}

// Decompresses in fixed-size chunks, so memory does not grow with the file.
void decompressFile(const std::string& source, const std::string& target) {
  std::optional<File> regular = openRegularFile(source);
  if (!regular) throw notARegularFile(source);
  File in = std::move(*regular);
  File out = openFile(target, "wb");
  FreeDiskGuard disk(".", "unpackCompressedLog: " + source);
  bzip2Decompress(
      [&](char* buffer, size_t size) {
        size_t n = std::fread(buffer, 1, size, in.get());
        if (n == 0 && std::ferror(in.get())) throw fileError("read", source, errno);
        return n;
      },
      [&](const char* data, size_t size) {
        disk.beforeWriting(size);
        writeAll(out.get(), data, size, target);
      },
      "unpackCompressedLog: " + source);
  if (std::fclose(out.release()) != 0) throw fileError("close", target, errno);
}

}  // namespace

std::string platformName() { return "linux"; }

void keepPageBuffersMapped() {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_ARENA_MAX, 8);
}

void ignoreSigPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) throwErrno(errno, "sigaction(SIGPIPE)");
}

void launchBrowser(int port) {
  std::string program = "xdg-open";
  std::string url = "http://localhost:" + std::to_string(port) + "/";
  char* argv[] = {program.data(), url.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser that xdg-open starts may outlive us; it must not keep our
  // sockets or files open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) {
    std::fprintf(stderr, "xdg-open: not found\n");
    return;
  }
  if (rc != 0) throwErrno(rc, "launchBrowser: cannot start xdg-open");
  ChildReaper::instance().watch(pid);
}

std::optional<std::string> readFileIfExists(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw fileError("openFile", path, errno);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fileError("read", path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

void syncDirectory(const std::string& directory) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw fileError("openDirectory", directory, errno);
  if (::fsync(dir.get()) != 0) throw fileError("fsync", directory, errno);
}

void writeFileViaTemp(const std::string& target, const std::string& directory,
                      const std::string& contents, const DiskStepObserver& before_step) {
  namespace fs = std::filesystem;
  auto step = [&](std::string_view name) {
    if (before_step) before_step(name);
  };
  Fd fd;
  std::string temp;
  step("create");
  for (long long n = ::getpid();; ++n) {
    temp = (fs::path(directory) / ("temp-file" + std::to_string(n) + ".tmp")).string();
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) break;
    if (errno != EEXIST) throw fileError("create", temp, errno);
  }
  try {
    step("write");
    const char* data = contents.data();
    size_t left = contents.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fileError("write", temp, errno);
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    // On disk before the rename, so that a crash leaves the old or the new file.
    step("sync");
    if (::fsync(fd.get()) != 0) throw fileError("fsync", temp, errno);
    if (fd.close() != 0) throw fileError("close", temp, errno);
    step("rename");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw fileError("rename", temp + " to " + target, errno);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself is on disk only once the folder is.
  step("sync folder");
  syncDirectory(directory);
}

bool leavesEnoughFreeDisk(unsigned long long free_bytes, unsigned long long disk_size,
                          unsigned long long to_write) {
  // The smaller of the two: the bound is there to stop a runaway copy (a .bz2
  // bomb), not to keep a share of the disk, so a small log still parses on a
  // disk with less than 5 % free, or one so large that 5 % is hundreds of GB.
  constexpr unsigned long long kMostKept = 1024ULL * 1024 * 1024;
  const unsigned long long keep = std::min(kMostKept, disk_size / 20);
  return free_bytes >= to_write && free_bytes - to_write >= keep;
}

void removeLogParseWorkingCopy() {
  // A journal left next to the working copy (by a copy that was cut off) would
  // be taken for the next copy's own and rolled back into it when it is opened.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(std::string(kLogParseWorkingCopy) + suffix, ignored);
  }
}

std::string unpackCompressedLog(const std::string& path, bool compressed) {
  const std::string working_copy = kLogParseWorkingCopy;
  removeLogParseWorkingCopy();
  try {
    if (compressed) {
      decompressFile(path, working_copy);
    } else {
      std::error_code missing;
      // SQLite opens the file for reading, which for a FIFO waits for a writer.
      const auto type = std::filesystem::status(path, missing).type();
      if (!missing && type != std::filesystem::file_type::regular) throw notARegularFile(path);
      // So it would for a FIFO beside it under the name of the log's journal.
      if (std::optional<std::string> odd = journalNotARegularFile(path)) {
        throw notARegularFile(*odd);
      }
      const auto size = std::filesystem::file_size(path, missing);
      if (!missing) FreeDiskGuard(".", "unpackCompressedLog: " + path).beforeWriting(size);
      // The plain log may be the current ascension's, open in its writer: copy
      // it under SQLite's locks so the copy never holds half a commit.
      backupDatabase(path, working_copy);
    }
  } catch (...) {
    removeLogParseWorkingCopy();
    throw;
  }
  return working_copy;
}

}  // namespace brassvane
