// Releases, on a thread of its own, what a thread cannot release itself: the
// owner of a group of threads whose last reference goes on one of them, which
// would then have to join itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brassvane {

class Reaper {
 public:
  Reaper() = default;
  ~Reaper() { drain(); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Runs `release` on the reaper's thread, which is started when none runs,
  // and returns at once. A failure escaping it is printed on the standard
  // error stream.
  void hand(std::function<void()> release);

  // Waits until everything handed over has been released, then joins the
  // thread. Must not be called from a release.
  void drain();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable idle_cv_;             // Notified when running_ goes false.
  std::deque<std::function<void()>> queue_;     // Guarded by mu_.
  // The thread takes from queue_; once it has set this false it only returns.
  bool running_ = false;                        // Guarded by mu_.
  std::thread thread_;                          // Guarded by mu_.
};

}  // namespace brassvane
