#include "core/thread_registry.h"

#include <pthread.h>

#include <iostream>
#include <sstream>

#include "core/errors.h"

namespace brassvane {

bool ThreadRegistry::start(const std::string& name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done, name]() mutable {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      // The function and what it holds are gone before the thread counts as
      // done, so a reaper never waits on destructors that might need it.
      auto run = std::move(fn);
      run();
    } catch (...) {
      std::ostringstream line;
      line << "brassvane: " << shownFailure(std::current_exception()) << '\n';
      std::cerr << line.str() << std::flush;
    }
    done->store(true);
  });
  threads_.push_back({std::move(thread), std::move(done)});
  return true;
}

void ThreadRegistry::reapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();  // Finished: only its return is left.
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadRegistry::stopAndJoin() {
  for (;;) {
    std::list<Entry> running;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      running.swap(threads_);
    }
    stop_cv_.notify_all();
    if (running.empty()) return;
    // Joined outside the lock: a thread that tries to start another one is
    // refused instead of waiting for us.
    for (Entry& entry : running) entry.thread.join();
  }
}

bool ThreadRegistry::waitForStop(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mu_);
  return stop_cv_.wait_for(lock, pause, [&] { return stopping_; });
}

size_t ThreadRegistry::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace brassvane
