// The read buffer of a stream: bytes received and not yet taken, with room
// behind them that a receive writes into directly. Its memory is never cleared
// beforehand, so a read costs the bytes it brings, not the room it offers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace brassvane::client {

class ReadBuffer {
 public:
  // The bytes received and not yet taken.
  const char* data() const { return bytes_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  // Takes the first `n` unread bytes (n <= size()).
  void consume(size_t n) { begin_ += n; }
  // Makes the last `n` taken bytes unread again. Only while no room() was asked
  // for since they were taken: room() may drop taken bytes.
  void giveBack(size_t n) { begin_ -= n; }

  // At least `n` bytes of room behind the unread bytes, which keep their order
  // and content but may move. Once everything is taken the buffer starts at its
  // front again; taken bytes are dropped from the front only when they pass `n`
  // and outnumber the unread ones, so a reader that takes a little at a time
  // does not move the rest on every receive.
  char* room(size_t n) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > n && begin_ * 2 > end_) {
      std::memmove(bytes_.get(), data(), size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < n) {
      // Only the unread bytes are carried over into the larger block.
      const size_t unread = size();
      const size_t capacity = std::max(capacity_ * 2, unread + n);
      std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(capacity);
      if (unread > 0) std::memcpy(bytes.get(), data(), unread);
      bytes_ = std::move(bytes);
      capacity_ = capacity;
      begin_ = 0;
      end_ = unread;
    }
    return bytes_.get() + end_;
  }
  // Makes the first `n` bytes of the room unread bytes.
  void commit(size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // The first unread byte.
  size_t end_ = 0;    // Behind the last unread byte.
};

}  // namespace brassvane::client
