// Work that runs exactly once: in the thread started for it, or in the first
// thread that needs its outcome before that thread got to it. A caller that
// waits for the outcome at once then does the work itself instead of sleeping
// through two thread hand-overs; work that nobody waits for still runs.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace brassvane {

class RunOnce {
 public:
  explicit RunOnce(std::function<void()> work) : work_(std::move(work)) {}
  RunOnce(const RunOnce&) = delete;
  RunOnce& operator=(const RunOnce&) = delete;

  // Runs the work in this thread unless some thread has already taken it; the
  // work's own outcome slot tells the others when it is done.
  void runHere() {
    if (taken_.exchange(true)) return;
    // Released as soon as it has run, with everything it holds.
    std::function<void()> work = std::move(work_);
    work();
  }

  // True once some thread has taken the work.
  bool taken() const { return taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
  std::function<void()> work_;  // Touched only by the thread that took it.
};

}  // namespace brassvane
