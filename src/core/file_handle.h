// Owners of open files: a file descriptor (also a socket's) and a C stream.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace brassvane {

// Sole owner of a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and returns what close returned: a failed close of a written
  // file can mean lost data, which the destructor could not report.
  int close();

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
// An open C stream, closed on destruction; a writer that must see a failed
// close releases it and closes it itself.
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file opened with fopen's `mode`; fails with IoError "openFile: path: cause".
File openFile(const std::string& path, const char* mode);

// The file opened for reading when it is a regular file (a symbolic link is
// followed); nothing when it is anything else: a FIFO would hold the open or
// the first read until some program writes to it, and a folder fails its
// first read. Such a file is looked at, never read or waited on. Fails with
// IoError "openFile: path: cause" when the file cannot be opened.
std::optional<File> openRegularFile(const std::string& path);

}  // namespace brassvane
