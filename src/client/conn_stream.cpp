#include "client/conn_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brassvane::client {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;
// Memory set aside ahead of a counted read; a larger count grows as bytes arrive,
// so an absurd announced length costs nothing until the bytes exist.
constexpr size_t kMaxReserve = 1 << 20;

}  // namespace

std::string ConnFunctionsBundle::connGetLineAtMost(size_t max_bytes) {
  std::string line = connGetLine();
  if (line.size() > max_bytes) failLineTooLong(max_bytes);
  return line;
}

void failLineTooLong(size_t max_bytes) {
  throw LineTooLong("connGetLine: line longer than " + std::to_string(max_bytes) + " bytes");
}

PlainConn::PlainConn(Fd socket, std::chrono::milliseconds idle)
    : fd_(std::move(socket)), idle_(idle) {}

void PlainConn::acknowledgeAtOnce() {
  quick_ack_ = true;
  armQuickAck();
}

void PlainConn::armQuickAck() {
  if (quick_ack_) requestQuickAck(fd_.get());
}

bool PlainConn::fill() {
  if (eof_) return false;
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  } else if (in_pos_ > kReadChunk && in_pos_ * 2 > in_.size()) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  size_t old = in_.size();
  in_.resize(old + kReadChunk);
  for (;;) {
    ssize_t rc = ::recv(fd_.get(), in_.data() + old, kReadChunk, MSG_DONTWAIT);
    if (rc > 0) {
      in_.resize(old + static_cast<size_t>(rc));
      return true;
    }
    if (rc == 0) {
      in_.resize(old);
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      armQuickAck();
      try {
        std::chrono::milliseconds wait = idle_;
        bool deadline_bound = false;
        if (deadline_) {
          // Rounded up, and the clock asked again after the wait: the read
          // never fails before the deadline, however the wait was cut short.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(
              *deadline_ - std::chrono::steady_clock::now());
          if (left.count() <= 0) throw IoError("recv: read deadline passed");
          if (wait.count() < 0 || left < wait) {
            wait = left;
            deadline_bound = true;
          }
        }
        try {
          waitReadable(fd_.get(), wait, "recv");
        } catch (const IoError&) {
          if (!deadline_bound) throw;
        }
      } catch (...) {
        in_.resize(old);
        throw;
      }
      continue;
    }
    int err = errno;
    in_.resize(old);
    throw IoError(systemErrorText("recv", err));
  }
}

std::string PlainConn::connGet(long long count) {
  if (count < 0) throw IoError("connGet: negative count " + std::to_string(count));
  const size_t want = static_cast<size_t>(count);
  std::string out;
  out.reserve(std::min(want, kMaxReserve));
  while (out.size() < want) {
    if (buffered() > 0) {
      size_t take = std::min(want - out.size(), buffered());
      out.append(in_, in_pos_, take);
      in_pos_ += take;
    } else if (!fill()) {
      break;  // The stream ended first.
    }
  }
  return out;
}

std::string PlainConn::getLineRaw(size_t max_bytes) {
  size_t scanned = in_pos_;
  for (;;) {
    // Only the bytes still within the bound are searched; past it the line is
    // cut, so an endless line costs no more than the bound.
    const size_t search_end = in_pos_ + std::min(max_bytes, in_.size() - in_pos_);
    const char* begin = in_.data() + scanned;
    const void* nl = std::memchr(begin, '\n', search_end - scanned);
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - in_.data()) + 1;
      std::string line = in_.substr(in_pos_, end - in_pos_);
      in_pos_ = end;
      return line;
    }
    if (search_end - in_pos_ >= max_bytes) {
      std::string line = in_.substr(in_pos_, max_bytes);
      in_pos_ += max_bytes;
      return line;
    }
    size_t consumed_before = in_pos_;
    size_t size_before = in_.size();
    if (!fill()) {
      std::string rest = in_.substr(in_pos_);
      in_pos_ = in_.size();
      return rest;
    }
    // fill() may have moved the unread bytes to the front.
    scanned = size_before - consumed_before + in_pos_;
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
  while (!bytes.empty()) {
    ssize_t rc = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc >= 0) {
      bytes.remove_prefix(static_cast<size_t>(rc));
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitWritable(fd_.get(), idle_, "send");
    } else {
      throw IoError(systemErrorText("send", errno));
    }
  }
}

void PlainConn::connPut(std::string_view text) {
  out_.append(text);
  if (out_.size() >= kWriteBatch) connFlush();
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
  std::string out = in_.substr(in_pos_);
  in_pos_ = in_.size();
  while (out.size() <= max_bytes && fill()) {
    out.append(in_, in_pos_, std::string::npos);
    in_pos_ = in_.size();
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
