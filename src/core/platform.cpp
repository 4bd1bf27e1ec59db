#include "core/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bzip2.h"
#include "core/database.h"

extern char** environ;

namespace brassvane {

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports a failed close, which can mean lost data.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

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
    if (stop_) (void)::write(stop_.get(), &one, sizeof one);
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
    if (pidfd && stop_) {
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

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const std::string& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) throwErrno(errno, "unpackCompressedLog: cannot open " + path);
  return f;
}

void writeAll(std::FILE* out, const char* data, size_t size, const std::string& path) {
  if (size && std::fwrite(data, 1, size, out) != size) {
    throwErrno(errno, "unpackCompressedLog: cannot write " + path);
  }
}

// Decompresses in fixed-size chunks, so memory does not grow with the file.
void decompressFile(const std::string& source, const std::string& target) {
  File in = openFile(source, "rb");
  File out = openFile(target, "wb");
  bzip2Decompress(
      [&](char* buffer, size_t size) {
        size_t n = std::fread(buffer, 1, size, in.get());
        if (n == 0 && std::ferror(in.get())) {
          throwErrno(errno, "unpackCompressedLog: cannot read " + source);
        }
        return n;
      },
      [&](const char* data, size_t size) { writeAll(out.get(), data, size, target); },
      "unpackCompressedLog: " + source);
  if (std::fclose(out.release()) != 0) {
    throwErrno(errno, "unpackCompressedLog: cannot write " + target);
  }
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::runtime_error(path + ": openFile: " + std::strerror(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string reason = std::strerror(errno);
      ::close(fd);
      throw std::runtime_error(path + ": read: " + reason);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void syncDirectory(const std::string& directory) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throwErrno(errno, "syncDirectory: cannot open " + directory);
  if (::fsync(dir.get()) != 0) throwErrno(errno, "syncDirectory: cannot sync " + directory);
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
    if (fd) break;
    if (errno != EEXIST) throwErrno(errno, "writeFileViaTemp: cannot create " + temp);
  }
  try {
    step("write");
    const char* data = contents.data();
    size_t left = contents.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno(errno, "writeFileViaTemp: cannot write " + temp);
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    // On disk before the rename, so that a crash leaves the old or the new file.
    step("sync");
    if (::fsync(fd.get()) != 0) throwErrno(errno, "writeFileViaTemp: cannot write " + temp);
    if (fd.close() != 0) throwErrno(errno, "writeFileViaTemp: cannot close " + temp);
    step("rename");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throwErrno(errno, "writeFileViaTemp: cannot rename " + temp + " to " + target);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself is on disk only once the folder is.
  step("sync folder");
  syncDirectory(directory);
}

std::string unpackCompressedLog(const std::string& path, bool compressed) {
  const std::string working_copy = "temp-logparse-file.sqlite3";
  // A journal left next to the working copy (by a copy that was cut off) would
  // be taken for the new copy's own and rolled back into it when it is opened.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(working_copy + suffix, ignored);
  }
  if (compressed) {
    decompressFile(path, working_copy);
  } else {
    // The plain log may be the current ascension's, open in its writer: copy it
    // under SQLite's locks so the copy never holds half a commit.
    std::error_code ignored;
    std::filesystem::remove(working_copy, ignored);
    backupDatabase(path, working_copy);
  }
  return working_copy;
}

}  // namespace brassvane
