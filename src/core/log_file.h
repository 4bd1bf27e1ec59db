// An open text log file in append mode, line buffered. Written only by the
// log-writer thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace brassvane {

class LogFile {
 public:
  // Opens `path` for appending; fails with std::runtime_error naming the file.
  explicit LogFile(const std::string& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the text and a line feed, then flushes.
  void writeLine(std::string_view line);
  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace brassvane
