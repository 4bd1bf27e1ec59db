// The program's own binary run whole as a child process, as the benchmarks
// measure it: serving on a free loopback port in front of a game server, its
// console discarded, its peak memory read while it runs or once it has ended.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace brassvane::testing {

class ServingProgram {
 public:
  // Starts `binary` in `dir`, which is its base directory too, in front of the
  // game server at `server_url`, with no browser to launch.
  ServingProgram(const std::string& binary, const std::filesystem::path& dir,
                 const std::string& server_url);
  ~ServingProgram();  // Kills a program that still runs.
  ServingProgram(const ServingProgram&) = delete;
  ServingProgram& operator=(const ServingProgram&) = delete;

  int port() const { return port_; }
  // Waits until its test page answers; false when it does not within 20 s.
  bool waitServing() const;
  // The peak resident memory of the program so far, in KiB; -1 once it has
  // ended. Read while it runs, as the peak that wait4 reports would count the
  // pages of this process that the child shared between its fork and its exec.
  long peakKib() const;
  // Shuts it down through its shutdown page and waits for its end; the peak
  // resident memory that wait4 reports then, in KiB (-1 when there was no end
  // to wait for). That peak takes in the stop's own work, but also the pages
  // said at peakKib.
  long shutDown();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string secret_;
};

}  // namespace brassvane::testing
