// A gate a test's handler can wait at until the test opens it, and that tells
// the test when the handler has arrived there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brassvane::testing {

class Gate {
 public:
  void open() { set(open_); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Marks that the handler arrived, and waits for that.
  void arrive() { set(arrived_); }
  void waitArrived() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_; }));
  }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool arrived_ = false;
};

}  // namespace brassvane::testing
