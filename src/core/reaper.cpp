#include "core/reaper.h"

#include <pthread.h>

#include "core/console.h"
#include "core/errors.h"

namespace brassvane {

void Reaper::hand(std::function<void()> release) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(release));
  if (running_) return;
  // A thread that has ended its loop has nothing left but to return.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Reaper::loop() {
  ::pthread_setname_np(::pthread_self(), "bv-reaper");
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    std::function<void()> release = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      release();
    } catch (...) {
      consoleErrorLine("brassvane: " + shownFailure(std::current_exception()));
    }
    release = nullptr;  // What it held goes here, off the lock.
    lock.lock();
  }
  running_ = false;
  idle_cv_.notify_all();
}

void Reaper::drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return !running_; });
  if (thread_.joinable()) thread_.join();
}

}  // namespace brassvane
