/*
 * Writes the contents to a new temporary file and renames it onto the target as the last step.
 * Each system call that fails becomes an exception with the path and the errno text.
 */
#include "gamedata/file_via_temp.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace brassvane::gamedata {

namespace {

std::runtime_error fileError(const std::string& what, const std::string& path) {
  return std::runtime_error(path + ": " + what + ": " + std::strerror(errno));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, std::string_view contents, const std::string& path) {
  while (!contents.empty()) {
    // write may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with the
    // other 6.
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError("write", path);
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeFileViaTemp(const std::string& target, const std::string& temp_directory,
                      std::string_view contents) {
  std::string dir = temp_directory.empty() ? "." : temp_directory;
  if (dir.back() != '/') dir += '/';
  std::string temp_path = dir + "temp-fileXXXXXX.tmp";
  // The 4 is the length of ".tmp"; mkstemps replaces the X characters in temp_path itself, so
  // later steps use the real name.
  FdCloser file{::mkstemps(temp_path.data(), 4)};
  if (file.fd < 0) throw fileError("openTempFile", temp_path);
  writeAll(file.fd, contents, temp_path);
  int fd = file.fd;
  // Given up before the explicit close, so that the destructor does not close the descriptor a
  // second time. The explicit close is there to catch an error that FdCloser would drop.
  file.fd = -1;
  if (::close(fd) != 0) throw fileError("close", temp_path);
  // rename works only within one file system, so the temporary directory must be on the same one
  // as the target.
  if (std::rename(temp_path.c_str(), target.c_str()) != 0) throw fileError("rename", target);
}

}  // namespace brassvane::gamedata
