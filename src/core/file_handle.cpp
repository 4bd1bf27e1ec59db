#include "core/file_handle.h"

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

}  // namespace brassvane
