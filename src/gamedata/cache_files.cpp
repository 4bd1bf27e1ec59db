/*
 * Cache files are replaced through a temporary file, while stamps are written straight into place
 * with POSIX calls. A stamp is stored in its printed form and read back by the matching value
 * reader.
 */
#include "gamedata/cache_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/platform.h"
#include "core/printed_form.h"

namespace brassvane::gamedata {

namespace {

// Takes the reason from errno, so it must be called before any other call can change it. The
// throws below build the error before unwinding closes the descriptor.
std::runtime_error fileError(const std::string& what, const std::string& path) {
  return std::runtime_error(path + ": " + what + ": " + std::strerror(errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failed close is seen.
  int close() {
    int fd = fd_;
    // Cleared before closing, so the destructor never closes the same number again, even after a
    // failed close.
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

}  // namespace

void writeCacheFile(const std::string& path, std::string_view printed_value) {
  writeFileViaTemp(path, ".", std::string(printed_value));
}

void writeFileDirectly(const std::string& path, std::string_view contents) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) throw fileError("openFile", path);
  while (!contents.empty()) {
    ssize_t n = ::write(file.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError("write", path);
    }
    // A write may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (file.close() != 0) throw fileError("close", path);
}

std::optional<Stamp> readStampFile(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) return std::nullopt;
  return readValueMaybe<Stamp>(*text);
}

void writeStampFile(const std::string& path, const Stamp& stamp) {
  writeFileDirectly(path, printedForm(stamp));
}

}  // namespace brassvane::gamedata
