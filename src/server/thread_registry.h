// Owned short-lived threads (one per browser connection, one per chat request):
// started through the registry, reaped once finished, all joined at shutdown.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brassvane::server {

class ThreadRegistry {
 public:
  explicit ThreadRegistry(std::string thread_name) : name_(std::move(thread_name)) {}
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;
  ~ThreadRegistry() { joinAll(); }

  // Starts the work in a new thread; a failure to start it is raised
  // (std::system_error) and the work is dropped unrun.
  void spawn(std::function<void()> work);
  // Joins the threads that have finished.
  void reap();
  // Waits for every thread, also for those started meanwhile.
  void joinAll();
  size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::string name_;
  mutable std::mutex mu_;
  std::list<Entry> threads_;  // Guarded by mu_.
};

}  // namespace brassvane::server
