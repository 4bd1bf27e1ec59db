/*
 * Appends lines to one file and turns failed opens and writes into exceptions that start with its
 * path.
 */
#include "core/log_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brassvane {

LogFile::LogFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "a")) {
  if (!file_) {
    throw std::runtime_error(path + ": openFile: " + std::strerror(errno));
  }
  std::setvbuf(file_.get(), nullptr, _IOLBF, 0);
}

void LogFile::writeLine(std::string_view line) {
  // Flushing here makes a buffered write error surface for this line, not a later one.
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
      std::fputc('\n', file_.get()) == EOF || std::fflush(file_.get()) != 0) {
    throw std::runtime_error(path_ + ": hPutStr: " + std::strerror(errno));
  }
}

}  // namespace brassvane
