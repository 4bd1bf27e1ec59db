// An open text log file in append mode, line buffered. Written only by the
// log-writer thread.
#pragma once

#include <string>
#include <string_view>

#include "core/file_handle.h"

namespace brassvane {

class LogFile {
 public:
  // Opens `path` for appending; fails with IoError naming the file.
  explicit LogFile(const std::string& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the text and a line feed, then flushes.
  void writeLine(std::string_view line);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  File file_;
};

}  // namespace brassvane
