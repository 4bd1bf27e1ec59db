#include "bridge/data_file_reader.h"

#include <cerrno>

#include "core/console.h"
#include "core/errors.h"
#include "core/io_error.h"
#include "core/platform.h"

namespace brassvane::bridge {

std::string readCacheFileText(const std::string& path) {
  std::optional<std::string> text = readFileIfExists(path);
  if (!text) throw fileError("openFile", path, ENOENT);
  return std::move(*text);
}

void reportDamagedDataFile(const std::string& path, const std::string& text) {
  // One console write, so that lines of other threads cannot come in between.
  consoleLine("=== ERROR ===\nError reading data file: " + path + "\n" + text + "\n=== ERROR ===");
  throw InternalError("Failed to read data file: " + path);
}

}  // namespace brassvane::bridge
