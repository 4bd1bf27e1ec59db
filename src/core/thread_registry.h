// Owner of short-lived threads (one per request, per page, per connection): each
// is joined once it has finished, when the next one starts, and every one still
// running is joined when the registry is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brassvane {

class ThreadRegistry {
 public:
  ThreadRegistry() = default;
  ~ThreadRegistry() { stopAndJoin(); }
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Runs `fn` in a new thread named `name` (as a debugger shows it). Threads that
  // have finished are joined first. A failure escaping `fn` is printed on the
  // standard error stream. Once the registry is stopping, nothing is started and
  // the result is false.
  bool start(const std::string& name, std::function<void()> fn);

  // Refuses new threads and joins every thread started here. Must not be called
  // from one of them.
  void stopAndJoin();

  // Threads started and not yet joined (finished ones included until reaped).
  size_t size() const;

  // Waits up to `pause`; true (at once) when the registry is stopping, so that a
  // long paced job can give up instead of holding up the shutdown.
  bool waitForStop(std::chrono::milliseconds pause) const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  mutable std::mutex mu_;
  mutable std::condition_variable stop_cv_;
  bool stopping_ = false;    // Guarded by mu_.
  std::list<Entry> threads_;  // Guarded by mu_.
};

}  // namespace brassvane
