#include "core/thread_registry.h"

#include <pthread.h>

#include <algorithm>

#include "core/console.h"
#include "core/errors.h"

namespace brassvane {

namespace {

// The registry whose thread the calling thread is, if any.
thread_local const ThreadRegistry* t_registry_of = nullptr;

}  // namespace

bool ThreadRegistry::start(const std::string& name, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    std::shared_ptr<Worker> worker = std::move(idle_.back());
    idle_.pop_back();
    worker->task = std::move(fn);
    worker->name = name;
    ++busy_;
    // Woken after the lock is let go, so that it does not wake only to wait
    // for the lock; the task is already in place for it.
    lock.unlock();
    worker->wake.notify_one();
    return true;
  }
  reapLocked();
  auto worker = std::make_shared<Worker>();
  worker->task = std::move(fn);
  worker->name = name;
  std::thread thread([this, worker] { workerLoop(worker); });
  threads_.push_back({std::move(thread), std::move(worker)});
  ++busy_;
  return true;
}

void ThreadRegistry::workerLoop(const std::shared_ptr<Worker>& worker) {
  t_registry_of = this;
  std::unique_lock lock(mu_);
  std::string shown_name;
  for (;;) {
    // The function and what it holds are gone before the thread counts as
    // done or idle, so a reaper never waits on destructors that might need it,
    // and nothing a page held lives on in an idle thread.
    std::function<void()> run = std::move(worker->task);
    worker->task = nullptr;
    std::string name = worker->name;
    lock.unlock();
    if (name != shown_name) {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      shown_name = std::move(name);
    }
    try {
      run();
    } catch (...) {
      consoleErrorLine("brassvane: " + shownFailure(std::current_exception()));
    }
    run = nullptr;
    lock.lock();
    --busy_;
    busy_cv_.notify_all();
    if (stopping_ || keep_idle_.count() <= 0) break;
    idle_.push_back(worker);
    bool handed = worker->wake.wait_for(lock, keep_idle_, [&] {
      return worker->task != nullptr || stopping_;
    });
    if (handed && worker->task) continue;  // start() took it off the idle list.
    std::erase(idle_, worker);
    break;
  }
  worker->done = true;
}

void ThreadRegistry::reapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->worker->done) {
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
      for (const auto& worker : idle_) worker->wake.notify_one();
      running.swap(threads_);
    }
    stop_cv_.notify_all();
    busy_cv_.notify_all();
    if (running.empty()) return;
    // Joined outside the lock: a thread that tries to start another one is
    // refused instead of waiting for us.
    for (Entry& entry : running) entry.thread.join();
  }
}

bool ThreadRegistry::waitBusyBelow(size_t limit, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return busy_cv_.wait_for(lock, timeout, [&] { return busy_ < limit || stopping_; });
}

bool ThreadRegistry::waitForStop(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mu_);
  return stop_cv_.wait_for(lock, pause, [&] { return stopping_; });
}

size_t ThreadRegistry::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool ThreadRegistry::ownsCurrentThread() const { return t_registry_of == this; }

size_t ThreadRegistry::idleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace brassvane
