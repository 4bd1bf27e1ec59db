#include "gamedata/cache_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_handle.h"
#include "core/io_error.h"
#include "core/platform.h"
#include "core/printed_form.h"

namespace brassvane::gamedata {

void writeCacheFile(const std::string& path, std::string_view printed_value) {
  writeFileViaTemp(path, ".", std::string(printed_value));
}

void writeFileDirectly(const std::string& path, std::string_view contents) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) throw fileError("openFile", path, errno);
  while (!contents.empty()) {
    ssize_t n = ::write(file.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError("write", path, errno);
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (file.close() != 0) throw fileError("close", path, errno);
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
