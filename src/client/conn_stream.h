// The five stream operations that answer reading and request writing are written
// against, and the plain implementation over a TCP socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/read_buffer.h"
#include "client/socket.h"

namespace brassvane::client {

// Memory set aside ahead of a counted read (connGet), as much as the largest
// body a reader takes: memory that no byte has reached yet is address space
// only, and a body read into it never moves while it grows (growing by copies
// would hold the old block and the new one at once, half again the body). A
// larger count grows as bytes arrive, so an absurd announced length costs
// nothing until the bytes exist.
inline constexpr size_t kMaxReadReserve = 64 * 1024 * 1024;

// One character is one byte in both directions; nothing is encoded or decoded.
class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly `count` bytes (fewer only where an implementation says so); a
  // negative count is a failure.
  virtual std::string connGet(long long count) = 0;
  // One line, always ending in exactly one "\n"; a "\r" before it stays.
  virtual std::string connGetLine() = 0;
  // As connGetLine, but a line whose bytes (line end included) would pass
  // `max_bytes` fails with IoError. Streams override this to stop reading at the
  // bound; this form checks only once the whole line is in.
  virtual std::string connGetLineAtMost(size_t max_bytes);
  // Queues bytes for sending.
  virtual void connPut(std::string_view text) = 0;
  // Sends everything queued.
  virtual void connFlush() = 0;
  // Everything up to the end of the stream.
  virtual std::string connGetContents() = 0;
  // As connGetContents, but reading stops once more than `max_bytes` have come:
  // a result longer than `max_bytes` means the stream had more. Streams override
  // this to stop at the bound; this form reads everything first.
  virtual std::string connGetContentsAtMost(size_t /*max_bytes*/) { return connGetContents(); }
};

// The failure of a line longer than its bound.
class LineTooLong : public IoError {
 public:
  using IoError::IoError;
};
[[noreturn]] void failLineTooLong(size_t max_bytes);

// Raised by a read of a PlainConn limited to its buffered bytes that needs more.
// Not an IoError: no reader takes it for a failure of the stream.
class ReadWouldWait : public std::runtime_error {
 public:
  ReadWouldWait() : std::runtime_error("read would wait for more bytes") {}
};

// A stream that the connection manager keeps open over a socket, plain or TLS:
// one thread may wait in a read while another writes, and a third may end both
// directions at once to wake them.
class DuplexConn : public ConnFunctionsBundle {
 public:
  // Ends both directions at once: a read or write waiting in another thread
  // returns with a failure. The descriptor itself is released on destruction.
  virtual void shutdown() = 0;
  // Closes the stream now; for a stream that no other thread uses any more.
  virtual void close() = 0;
  virtual int socket() const = 0;
  // For kept-open game connections, whose answers a page waits for as they come.
  // Every segment that arrives is acknowledged at once instead of after the
  // kernel's delayed-acknowledgement pause: an answer written behind another
  // one (with Nagle's rule on the server's side) would otherwise wait about
  // 40 ms for our acknowledgement. The kernel drops the mode on its own, so
  // reads arm it again before every wait. And a read that finds nothing polls
  // the socket for a brief spin before it sleeps.
  virtual void awaitAnswersPromptly() = 0;
  // Sends as much of `bytes` as the socket takes now, never waiting for room,
  // and returns how much that was; nothing queued by connPut may be waiting.
  // A write that takes less goes on with the rest, unchanged, as the next
  // write on the stream (connPut and connFlush), before anything else is
  // written. A failed send is raised as by connFlush.
  virtual size_t connTryWrite(std::string_view bytes) = 0;
};

// The plain stream (plainConnFunctions): a buffered read-write stream over a
// connected socket. One thread may wait in a read while another writes: the two
// directions share nothing but the socket. Reads keep what they did not use, so
// answers that arrive back to back are read one after another.
class PlainConn final : public DuplexConn {
 public:
  // `idle` bounds every wait for data or for room to write; negative: no bound.
  // On an outgoing socket every read and write fails at once while outgoing
  // connections are cut (cutOutgoingConnections).
  explicit PlainConn(Fd socket, std::chrono::milliseconds idle = std::chrono::milliseconds(-1),
                     Direction direction = Direction::kIncoming);
  ~PlainConn() override = default;
  PlainConn(const PlainConn&) = delete;
  PlainConn& operator=(const PlainConn&) = delete;

  // Fewer bytes only when the stream ends first (empty at its end).
  std::string connGet(long long count) override;
  // At the end of the stream with nothing left: IoError "connGetLine: end of file".
  // A last line without "\n" gets one.
  std::string connGetLine() override;
  std::string connGetLineAtMost(size_t max_bytes) override;
  void connPut(std::string_view text) override;
  void connFlush() override;
  // Reads to the end, then closes the stream (also when the read fails).
  std::string connGetContents() override;
  std::string connGetContentsAtMost(size_t max_bytes) override;

  // The next line with its line ending as read; empty at the end of the stream;
  // a last line without "\n" as it is. A line longer than `max_bytes` comes back
  // as its first `max_bytes` bytes, without a line end; the rest stays unread.
  std::string getLineRaw(size_t max_bytes = SIZE_MAX);
  void shutdown() override;
  // Reads fail once this moment has passed, however the bytes trickle in (a
  // browser that takes too long over its request head). Set by the reading thread.
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }
  void close() override;
  // Bytes read from the socket that no read has taken yet.
  size_t buffered() const { return in_.size(); }
  // Receives, without waiting, what the socket holds now, until `up_to` bytes
  // are buffered; the end of the stream is noted. A receive that fails with
  // nothing come is raised, as the read that got there would have raised it.
  void bufferArrived(size_t up_to);
  // Between these two, reads take only the bytes buffered (and the end of the
  // stream, if it came): a read that needs more raises ReadWouldWait and touches
  // nothing on the socket. Ended with `keep` false, every byte taken since the
  // start is unread again, so that the next read starts where the first one did.
  void startBufferedReads();
  void endBufferedReads(bool keep);
  // Gives up the socket, for a stream that continues in another form (a tunnel).
  Fd releaseSocket();
  int socket() const override { return fd_.get(); }
  void awaitAnswersPromptly() override;
  size_t connTryWrite(std::string_view bytes) override;

 private:
  // Receives at most `room` bytes into `into`, waiting for them within the idle
  // bound and the read deadline; 0 at the end of the stream.
  size_t receive(char* into, size_t room);
  // Reads more bytes into in_; false at the end of the stream.
  bool fill();
  // The first `n` buffered bytes, taken.
  std::string take(size_t n);
  void sendAll(std::string_view bytes);

  Fd fd_;
  std::chrono::milliseconds idle_;
  Direction direction_;
  std::atomic<bool> shut_{false};
  // Read side, used only by the reading thread.
  ReadBuffer in_;
  bool eof_ = false;
  bool prompt_ = false;
  bool buffered_only_ = false;
  size_t unread_at_start_ = 0;  // in_.size() when the buffered reads started.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // Write side, used only by the writing thread.
  std::string out_;
};

}  // namespace brassvane::client
