#include "client/conn_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brassvane::client {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;

}  // namespace

std::string ConnFunctionsBundle::connGetLineAtMost(size_t max_bytes) {
  std::string line = connGetLine();
  if (line.size() > max_bytes) failLineTooLong(max_bytes);
  return line;
}

void failLineTooLong(size_t max_bytes) {
  throw LineTooLong("connGetLine: line longer than " + std::to_string(max_bytes) + " bytes");
}

PlainConn::PlainConn(Fd socket, std::chrono::milliseconds idle, Direction direction)
    : fd_(std::move(socket)), idle_(idle), direction_(direction) {}

void PlainConn::awaitAnswersPromptly() {
  prompt_ = true;
  requestQuickAck(fd_.get());
}

size_t PlainConn::receive(char* into, size_t room) {
  // Checked before every read, not only in the waits: a peer that keeps
  // sending would otherwise never let the read wait.
  if (direction_ == Direction::kOutgoing) checkOutgoingAllowed();
  for (;;) {
    ssize_t rc = ::recv(fd_.get(), into, room, MSG_DONTWAIT);
    if (rc > 0) return static_cast<size_t>(rc);
    if (rc == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (prompt_) {
        requestQuickAck(fd_.get());
        if (readableWithinSpin(fd_.get())) continue;
      }
      std::chrono::milliseconds wait = idle_;
      bool deadline_bound = false;
      if (deadline_) {
        // Rounded up, and the clock asked again after the wait: the read never
        // fails before the deadline, however the wait was cut short.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw IoError("recv: read deadline passed");
        if (wait.count() < 0 || left < wait) {
          wait = left;
          deadline_bound = true;
        }
      }
      try {
        waitReadable(fd_.get(), wait, "recv", direction_);
      } catch (const ShutdownCut&) {
        throw;
      } catch (const IoError&) {
        if (!deadline_bound) throw;
      }
      continue;
    }
    throw IoError(systemErrorText("recv", errno));
  }
}

bool PlainConn::fill() {
  if (eof_) return false;
  if (buffered_only_) throw ReadWouldWait();
  char* room = in_.room(kReadChunk);
  size_t got = receive(room, kReadChunk);
  if (got == 0) return false;
  in_.commit(got);
  return true;
}

void PlainConn::bufferArrived(size_t up_to) {
  if (eof_ || in_.size() >= up_to) return;
  const size_t want = up_to - in_.size();
  char* room = in_.room(want);
  for (;;) {
    // One receive takes everything queued, up to `want`; a failure behind the
    // bytes stays with the socket for the read that gets there.
    ssize_t rc = ::recv(fd_.get(), room, want, MSG_DONTWAIT);
    if (rc > 0) {
      in_.commit(static_cast<size_t>(rc));
    } else if (rc == 0) {
      eof_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw IoError(systemErrorText("recv", errno));
    }
    return;
  }
}

void PlainConn::startBufferedReads() {
  buffered_only_ = true;
  unread_at_start_ = in_.size();
}

void PlainConn::endBufferedReads(bool keep) {
  // Nothing was received meanwhile (fill() refuses), so the bytes taken are
  // still in the buffer, in front of the unread ones.
  if (!keep) in_.giveBack(unread_at_start_ - in_.size());
  buffered_only_ = false;
}

std::string PlainConn::take(size_t n) {
  std::string bytes(in_.data(), n);
  in_.consume(n);
  return bytes;
}

std::string PlainConn::connGet(long long count) {
  if (count < 0) throw IoError("connGet: negative count " + std::to_string(count));
  const size_t want = static_cast<size_t>(count);
  std::string out;
  out.reserve(std::min(want, kMaxReadReserve));
  while (out.size() < want) {
    if (buffered() > 0) {
      size_t n = std::min(want - out.size(), buffered());
      out.append(in_.data(), n);
      in_.consume(n);
    } else if (!fill()) {
      break;  // The stream ended first.
    }
  }
  return out;
}

std::string PlainConn::getLineRaw(size_t max_bytes) {
  // Unread bytes already searched. fill() may move the unread bytes but keeps
  // them in front, so the count stays right across it.
  size_t scanned = 0;
  for (;;) {
    // Only the bytes still within the bound are searched; past it the line is
    // cut, so an endless line costs no more than the bound.
    const size_t search_end = std::min(max_bytes, in_.size());
    const void* nl = search_end > scanned
                         ? std::memchr(in_.data() + scanned, '\n', search_end - scanned)
                         : nullptr;
    if (nl) return take(static_cast<size_t>(static_cast<const char*>(nl) - in_.data()) + 1);
    if (search_end >= max_bytes) return take(max_bytes);
    scanned = search_end;
    if (!fill()) return take(in_.size());
  }
}

std::string PlainConn::connGetLine() { return connGetLineAtMost(SIZE_MAX); }

std::string PlainConn::connGetLineAtMost(size_t max_bytes) {
  std::string line = getLineRaw(max_bytes);
  if (line.empty()) throw IoError("connGetLine: end of file");
  if (line.back() != '\n') {
    if (line.size() >= max_bytes) failLineTooLong(max_bytes);
    line.push_back('\n');
  }
  return line;
}

void PlainConn::sendAll(std::string_view bytes) {
  for (;;) {
    bytes.remove_prefix(connTryWrite(bytes));
    if (bytes.empty()) return;
    waitWritable(fd_.get(), idle_, "send", direction_);
  }
}

size_t PlainConn::connTryWrite(std::string_view bytes) {
  // Nothing more goes out once the cut has begun: a request written now would
  // reach the game with nobody left to read its answer.
  if (direction_ == Direction::kOutgoing) checkOutgoingAllowed();
  size_t taken = 0;
  while (taken < bytes.size()) {
    ssize_t rc = ::send(fd_.get(), bytes.data() + taken, bytes.size() - taken,
                        MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc >= 0) {
      taken += static_cast<size_t>(rc);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      throw IoError(systemErrorText("send", errno));
    }
  }
  return taken;
}

void PlainConn::connPut(std::string_view text) {
  if (out_.size() + text.size() < kWriteBatch) {
    out_.append(text);
    return;
  }
  // A batch's worth goes out now anyway: a large text is sent from where it
  // is, behind what was queued, instead of being copied into the queue first.
  connFlush();
  sendAll(text);
}

void PlainConn::connFlush() {
  std::string pending;
  pending.swap(out_);
  sendAll(pending);
}

std::string PlainConn::connGetContents() { return connGetContentsAtMost(SIZE_MAX); }

std::string PlainConn::connGetContentsAtMost(size_t max_bytes) {
  struct CloseAtEnd {
    PlainConn* conn;
    ~CloseAtEnd() { conn->shutdown(); }
  } close_at_end{this};
  std::string out = take(in_.size());
  while (out.size() <= max_bytes && fill()) {
    out.append(in_.data(), in_.size());
    in_.consume(in_.size());
  }
  return out;
}

void PlainConn::shutdown() {
  if (!shut_.exchange(true) && fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void PlainConn::close() {
  shutdown();
  fd_.reset();
}

Fd PlainConn::releaseSocket() { return std::move(fd_); }

}  // namespace brassvane::client
