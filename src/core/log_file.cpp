#include "core/log_file.h"

#include <cerrno>

#include "core/io_error.h"

namespace brassvane {

LogFile::LogFile(const std::string& path) : path_(path), file_(openFile(path, "a")) {
  std::setvbuf(file_.get(), nullptr, _IOLBF, 0);
}

void LogFile::writeLine(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
      std::fputc('\n', file_.get()) == EOF || std::fflush(file_.get()) != 0) {
    throw fileError("hPutStr", path_, errno);
  }
}

}  // namespace brassvane
