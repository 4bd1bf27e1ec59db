// Shared holders that threads pass values through: a guarded cell, a lockable
// cell that a thread takes and puts back, a closable queue and a one-shot slot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace brassvane {

// A value read and written whole from any thread.
template <typename T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Replaces the value and returns the old one, in one step.
  T exchange(T value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }
  // Runs fn on the value under the cell's lock (a read-change-replace).
  template <typename Fn>
  auto modify(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};  // Guarded by mu_.
};

// A holder that is either full or empty: take() empties it and waits while it is
// empty, put() fills it. A thread holds the value between take() and put().
template <typename T>
class LockableCell {
 public:
  LockableCell() = default;
  explicit LockableCell(T value) : value_(std::move(value)), full_(true) {}

  T take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    full_.store(false, std::memory_order_relaxed);
    return v;
  }
  void put(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      full_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // Whether take() would return at once; read without the lock, for polling.
  bool ready() const { return full_.load(std::memory_order_acquire); }
  // Waits for a value and returns a copy, leaving it in place.
  T read() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // Guarded by mu_.
  std::atomic<bool> full_{false};  // Written under mu_.
};

// A first-in-first-out queue for any number of writers, unbounded or holding at
// most `capacity` items: a push waits while the queue is full, so that a
// producer faster than its consumer is held back instead of piling up items.
// Once closed, push() refuses new items (waiting ones included) and pop()
// returns what is left, then nothing. A push from the thread that last took
// items never waits: that thread is the one that makes room, and an item it
// queues for itself (a writer that logs into its own channel) must not hang it.
template <typename T>
class BlockingQueue {
 public:
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);

  explicit BlockingQueue(size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while the queue is full. Returns false when the queue is closed; the
  // item is dropped.
  bool push(T item) {
    {
      std::unique_lock lock(mu_);
      if (!roomLocked()) {
        room_.wait(lock, [&] { return closed_ || roomLocked(); });
      }
      if (closed_) return false;
      items_.push_back(std::move(item));
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
    return true;
  }
  // Queues the item when there is room and the queue is open, moving from it;
  // otherwise leaves it as it is and returns false without waiting.
  bool tryPush(T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !roomLocked()) return false;
      items_.push_back(std::move(item));
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
    return true;
  }
  // Returns once an item would fit or the queue is closed.
  void waitForRoom() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || roomLocked(); });
  }
  // Waits for an item; nothing once the queue is closed and drained.
  std::optional<T> pop() {
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
      item = takeOneLocked();
    }
    if (item) room_.notify_all();
    return item;
  }
  // Whether pop() would return without waiting; read without the lock.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // Waits for an item, then takes every item queued; empty once the queue is
  // closed and drained.
  std::deque<T> popAll() {
    std::deque<T> all;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
      consumer_ = std::this_thread::get_id();
      all.swap(items_);
      ready_.store(closed_, std::memory_order_release);
    }
    if (!all.empty()) room_.notify_all();
    return all;
  }
  // Waits at most `timeout` for an item.
  template <typename Duration>
  std::optional<T> popFor(Duration timeout) {
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
      item = takeOneLocked();
    }
    if (item) room_.notify_all();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ready_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    room_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool roomLocked() const {
    return items_.size() < capacity_ || consumer_ == std::this_thread::get_id();
  }
  std::optional<T> takeOneLocked() {
    consumer_ = std::this_thread::get_id();
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ready_.store(closed_ || !items_.empty(), std::memory_order_release);
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;    // Notified when an item is queued or on close.
  // Notified (all) when items are taken or on close: a waiter for room need
  // not push, so a wake-up given to one waiter alone could be lost.
  std::condition_variable room_;
  std::deque<T> items_;  // Guarded by mu_.
  bool closed_ = false;  // Guarded by mu_.
  // The thread that last took items. Guarded by mu_.
  std::thread::id consumer_;
  // Whether an item is queued or the queue is closed: written under mu_.
  std::atomic<bool> ready_{false};
};

// Filled once with a value or a failure; read any number of times by any number
// of waiters without being emptied. One continuation may be given that runs
// once the slot is filled, in the thread that fills it.
template <typename T>
class OneShot {
 public:
  // The first fill wins; later ones are ignored and return false.
  bool setValue(T value) {
    std::unique_lock lock(mu_);
    if (done_) return false;
    value_ = std::move(value);
    return finishLocked(lock);
  }
  bool setFailure(std::exception_ptr failure) {
    std::unique_lock lock(mu_);
    if (done_) return false;
    failure_ = std::move(failure);
    return finishLocked(lock);
  }
  // Runs `then` once the slot is filled: at once in this thread when it already
  // is, else in the thread that fills it, after the waiters are woken. A slot
  // holds one continuation at a time; a second one while it waits is refused.
  void whenFilled(std::function<void()> then) {
    {
      std::lock_guard lock(mu_);
      if (then_) throw std::logic_error("OneShot: a second continuation");
      if (!done_) {
        then_ = std::move(then);
        return;
      }
    }
    then();
  }
  // Waits until filled; returns the value or rethrows the failure.
  const T& get() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load(); });
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }
  // Waits until filled; moves the value out, or rethrows the failure. For a
  // slot whose only reader needs nothing more of it: later reads get what is
  // left of the moved-from value.
  T take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load(); });
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*value_);
  }
  template <typename Duration>
  bool waitFor(Duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_.load(); });
  }
  // Read without the lock, so that a waiter may poll it.
  bool ready() const { return done_.load(std::memory_order_acquire); }

 private:
  bool finishLocked(std::unique_lock<std::mutex>& lock) {
    done_ = true;
    cv_.notify_all();
    // Moved out, so that a continuation holding this slot leaves no cycle.
    std::function<void()> then = std::move(then_);
    then_ = nullptr;
    lock.unlock();
    if (then) then();
    return true;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> done_{false};    // Written under mu_.
  std::optional<T> value_;           // Guarded by mu_.
  std::exception_ptr failure_;       // Guarded by mu_.
  std::function<void()> then_;       // Guarded by mu_.
};

}  // namespace brassvane
