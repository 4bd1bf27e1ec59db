// Owner of short-lived threads (one per request, per page, per connection): each
// is joined once it has finished, when the next one starts, and every one still
// running is joined when the registry is stopped. A registry may keep finished
// threads waiting a while for the next function, so that a page's many short
// steps run on threads already started instead of new ones.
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
#include <vector>

namespace brassvane {

// How long the registries of per-page work keep a finished thread for the next
// step: longer than the pause between a player's pages, short enough that a
// burst leaves no threads behind for long.
inline constexpr std::chrono::milliseconds kThreadKeepIdle{5000};

class ThreadRegistry {
 public:
  ThreadRegistry() = default;
  // A thread that has finished its function waits up to `keep_idle` for another
  // one before it ends. Every function still gets a thread at once (an idle one
  // or a new one), so functions that wait for each other never wait for a free
  // thread.
  explicit ThreadRegistry(std::chrono::milliseconds keep_idle) : keep_idle_(keep_idle) {}
  ~ThreadRegistry() { stopAndJoin(); }
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Runs `fn` in a thread named `name` (as a debugger shows it). Threads that
  // have finished are joined first. A failure escaping `fn` is printed on the
  // standard error stream. Once the registry is stopping, nothing is started and
  // the result is false.
  bool start(const std::string& name, std::function<void()> fn);

  // Refuses new threads and joins every thread started here, idle ones included.
  // Must not be called from one of them.
  void stopAndJoin();

  // Threads started and not yet joined (finished and idle ones included until
  // they end and are reaped).
  size_t size() const;
  // Finished threads waiting for the next function.
  size_t idleCount() const;
  // The calling thread is one of this registry's.
  bool ownsCurrentThread() const;

  // Waits up to `timeout` until fewer than `limit` threads are running a
  // function (finished and idle ones do not count); true once they are, or
  // when the registry is stopping. For a producer of work that must not run
  // ahead of it without bound.
  bool waitBusyBelow(size_t limit, std::chrono::milliseconds timeout) const;

  // Waits up to `pause`; true (at once) when the registry is stopping, so that a
  // long paced job can give up instead of holding up the shutdown.
  bool waitForStop(std::chrono::milliseconds pause) const;

 private:
  // One thread's hand-over point. Guarded by the registry's mu_.
  struct Worker {
    std::condition_variable wake;
    std::function<void()> task;
    std::string name;
    bool done = false;
  };
  struct Entry {
    std::thread thread;
    std::shared_ptr<Worker> worker;
  };
  void reapLocked();
  void workerLoop(const std::shared_ptr<Worker>& worker);

  const std::chrono::milliseconds keep_idle_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable stop_cv_;  // Notified when stopping_ is set.
  mutable std::condition_variable busy_cv_;  // Notified when a function has run.
  bool stopping_ = false;                      // Guarded by mu_.
  size_t busy_ = 0;                            // Guarded by mu_: functions running.
  std::list<Entry> threads_;                   // Guarded by mu_.
  std::vector<std::shared_ptr<Worker>> idle_;  // Guarded by mu_; waiting for a task.
};

}  // namespace brassvane
