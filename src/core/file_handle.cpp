#include "core/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_error.h"

namespace brassvane {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() { return ::close(release()); }

File openFile(const std::string& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) throw fileError("openFile", path, errno);
  return f;
}

std::optional<File> openRegularFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw fileError("openFile", path, errno);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  // The file may be replaced between the look and the open: opened without
  // waiting, and looked at again once open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) throw fileError("openFile", path, errno);
  if (::fstat(fd.get(), &info) != 0) throw fileError("openFile", path, errno);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw fileError("openFile", path, errno);
  }
  File file(::fdopen(fd.get(), "rb"));
  if (!file) throw fileError("openFile", path, errno);
  fd.release();
  return file;
}

}  // namespace brassvane
