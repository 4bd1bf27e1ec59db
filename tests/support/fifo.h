// FIFOs among a test's files, and a run of code that must never wait on one:
// should the code wait on a FIFO anyway, the wait is ended for it (a writer
// opens and closes the FIFO) until the code is done, so that the test fails
// instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"

namespace brassvane::testing {

inline void makeFifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Runs `work` in a thread of its own; true when it ended without a writer's
// help within a deadline far beyond any run that does not wait.
template <typename Work>
bool endsWithoutAFifoWriter(const std::vector<std::filesystem::path>& fifos, Work&& work) {
  std::atomic<bool> done{false};
  std::jthread runner([&] {
    std::forward<Work>(work)();
    done = true;
  });
  const bool on_its_own = eventually([&] { return done.load(); }, std::chrono::seconds(10));
  // An open for writing ends a reader's wait in its open; the close then gives
  // its read an end of file.
  eventually(
      [&] {
        for (const auto& fifo : fifos) {
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
        return done.load();
      },
      std::chrono::seconds(60));
  return on_its_own;
}

}  // namespace brassvane::testing
