/*
 * Runs one thread that accepts connections and one worker per connection, which reads a request,
 * records it, asks the handler for a reply and writes it. The script, the recorded requests and
 * the worker list share one mutex, and one condition variable wakes script waits, reply delays and
 * waitForRequests(). Shutdown goes in order: the stop flag is set, the listening socket is shut
 * down so that accepting fails, and the accept loop then shuts down the live sockets and joins
 * their workers.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace brassvane::testing {

namespace {

// Content-Length of a request head, 0 without one.
size_t contentLength(const std::string& head) {
  size_t pos = 0;
  while ((pos = head.find('\n', pos)) != std::string::npos) {
    // Steps past a line end before comparing, so the request line itself is never taken for the
    // header.
    ++pos;
    static constexpr std::string_view kName = "content-length:";
    if (head.size() - pos < kName.size()) break;
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(head[pos + i])) != kName[i]) match = false;
    }
    // std::stoul skips the space after the colon and stops at the carriage return, so " 12\r\n"
    // gives 12.
    if (match) return std::stoul(head.substr(pos + kName.size()));
  }
  return 0;
}

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> FakeRequest::headerLines() const {
  std::vector<std::string> lines;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    // A line end directly after the previous one is the empty line that closes the head. In "GET /
    // HTTP/1.1\r\nA: b\r\n\r\n", pos is 14 and next is 20, which yields "A: b"; then pos is 20 and
    // next is 22, and the loop stops.
    if (next == std::string::npos || next == pos + 2) break;
    lines.push_back(head.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

// One accepted connection, plain or TLS.
class FakeServer::Connection {
 public:
  // Does the TLS handshake in the worker's thread, so a slow client does not hold up accepting.
  // The descriptor is only borrowed: the worker closes it after serve() returns.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) ok_ = false;
    }
  }
  ~Connection() {
    if (ssl_) {
      // OpenSSL does not allow SSL_shutdown on a connection whose handshake failed.
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool ok() const { return ok_; }
  // Bytes read, empty at the end or on failure.
  std::string read() {
    char buf[16384];
    if (ssl_) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. SSL_write has no counterpart to
      // MSG_NOSIGNAL and relies on SIGPIPE being ignored by the server's constructor.
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool plain() const { return ssl_ == nullptr; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

FakeServer::FakeServer(Options options)
    : FakeServer(options, nullptr) {}

FakeServer::FakeServer(Options options, Handler handler)
    : options_(options), handler_(std::move(handler)), close_on_accept_(options.closeOnAccept) {
  // A client that goes away while the server writes must not end the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  if (!handler_) handler_ = [this](const FakeRequest& r) { return scriptedReply(r); };
  // Paired with the SSL_CTX_free in the destructor, so the caller may drop its own reference
  // earlier.
  if (options_.tls) SSL_CTX_up_ref(options_.tls);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then tells which port it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("FakeServer: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  {
    // The flag is atomic, yet it is set under the lock so that a waiter between testing its
    // condition and going to sleep cannot miss the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the worker list is taken, since the accept loop is what adds to that list.
  acceptor_.join();
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // Joins them; their sockets were shut down by the accept loop's exit.
  ::close(listen_fd_);
  if (options_.tls) SSL_CTX_free(options_.tls);
}

void FakeServer::acceptLoop() {
  std::set<int> open;  // Sockets of live connections, shut down when the server stops.
  std::mutex open_mu;
  for (int index = 0;; ++index) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ++accepted_;
    // A connection dropped here still uses up an index: if the first is dropped, the next one is
    // served as 1.
    if (close_on_accept_) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(open_mu);
      open.insert(fd);
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd, index, &open, &open_mu] {
      serve(fd, index);
      // Erasing and closing under one lock keeps the shutdown pass from touching a descriptor
      // number the system has already given to something else.
      std::lock_guard l(open_mu);
      open.erase(fd);
      ::close(fd);
    });
  }
  // Wake every connection still waiting, then wait for them here, while `open`
  // is still alive.
  {
    std::lock_guard l(open_mu);
    // Shut down rather than closed: this wakes a blocked read or poll, and the worker still closes
    // its own descriptor.
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // Moved out first, because joining under mu_ would deadlock with workers that need it to
    // finish.
    workers.swap(workers_);
  }
  workers.clear();
}

FakeReply FakeServer::scriptedReply(const FakeRequest&) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || !script_.empty(); });
  // Reached only when the server is stopping; replies still queued at that point are handed out
  // first.
  if (script_.empty()) return FakeReply::hangUp();
  FakeReply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

void FakeServer::serve(int fd, int index) {
  Connection conn(fd, options_.tls);
  if (!conn.ok()) return;
  // Outlives a single request, so bytes read past one request's end start the next.
  std::string buffer;
  int answered = 0;
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      std::string more = conn.read();
      if (more.empty()) {
        std::lock_guard lock(mu_);
        stray_ += buffer;
        return;
      }
      buffer += more;
    }
    FakeRequest request;
    request.connection = index;
    request.head = buffer.substr(0, head_end + 4);
    size_t body_length = contentLength(request.head);
    // With head_end at 60 and a length of 5, this reads until 69 bytes are there. If the client
    // ends early, the body is left shorter, and the erase below goes by its real size.
    while (buffer.size() < head_end + 4 + body_length) {
      std::string more = conn.read();
      if (more.empty()) break;
      buffer += more;
    }
    request.body = buffer.substr(head_end + 4, body_length);
    buffer.erase(0, head_end + 4 + request.body.size());
    {
      // Recorded before the handler runs, so waitForRequests() can see a request whose reply is
      // still held back.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    cv_.notify_all();
    FakeReply reply = handler_(request);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, reply.delay, [&] { return stopping_.load(); });
    }
    if (!reply.bytes.empty() && !conn.write(reply.bytes)) return;
    if (!reply.repeat.empty()) {
      while (!stopping_.load() && conn.write(reply.repeat)) {
      }
      return;
    }
    // Plain connections only, since the relay reads the raw descriptor and would bypass TLS.
    if (reply.tunnelToPort && conn.plain()) {
      int up = connectLoopback(reply.tunnelToPort);
      if (up < 0) return;
      // Bytes the client sent right behind its request were already read into the buffer, so they
      // must go first.
      if (!buffer.empty()) ::send(up, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      char chunk[16384];
      // Polls without a timeout; at shutdown the accept loop wakes it by shutting down the
      // client's socket.
      while (!stopping_ && ::poll(fds, 2, -1) > 0) {
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
          // The end of either side, or a short send, ends the whole tunnel.
          if (n <= 0 || ::send(fds[1 - i].fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            done = true;
          }
        }
        if (done) break;
      }
      ::close(up);
      return;
    }
    ++answered;
    bool asked_to_close = false;
    for (const std::string& line : request.headerLines()) {
      std::string lower;
      for (char c : line) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (lower == "connection: close") asked_to_close = true;
    }
    // The count is per connection: with closeAfter at 2, the second answer is the last.
    if (reply.close || asked_to_close || (options_.closeAfter > 0 && answered >= options_.closeAfter)) return;
  }
}

void FakeServer::answer(FakeReply reply) {
  {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  cv_.notify_all();
}

std::string FakeServer::url(std::string_view path) const {
  return "http://" + authority() + std::string(path);
}

std::string FakeServer::authority() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeServer::waitForRequests(size_t n,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; })) {
    // Marks the test as failed but does not stop it, so the result may hold fewer than n requests.
    ADD_FAILURE() << "FakeServer: waited for " << n << " requests, got " << requests_.size();
  }
  return requests_;
}

std::string FakeServer::strayBytes() const {
  std::lock_guard lock(mu_);
  return stray_;
}

}  // namespace brassvane::testing
