/*
 * Runs a real loopback server whose answers a test can script, delay and hold back. One accept
 * thread gives each connection a thread of its own, which starts a second one to read ahead;
 * requests pass from reader to answerer through a queue, so they are recorded on arrival while
 * answers leave one at a time in request order. Shared state sits behind mu_, and cv_ announces
 * changes to it. The accept thread waits in poll, not on cv_, so stopping and listening changes
 * also write to the eventfd.
 */
#include "support/pipeline_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "client/tls_stream.h"
#include "core/cells.h"
#include "support/test_tls.h"

namespace brassvane::testing {

namespace {

// Bounds the waits of the TLS handshake and of the waitFor methods, so that a missing event
// becomes an error instead of a hang.
constexpr auto kWaitLimit = std::chrono::seconds(20);

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Binds without listening; port 0 lets the system choose. SO_REUSEADDR allows the same port to be
// bound again while old connections linger in TIME_WAIT.
int boundSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("ScriptedServer: cannot bind 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

// Skips names with a leading dot, which covers "." and "..". A directory that cannot be opened
// counts as 0.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace

int countThreads() {
  // ThreadSanitizer starts a helper thread of its own with the process's first
  // other thread; one started and joined here makes it exist before any count.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  return countEntries("/proc/self/task");
}
// Less the descriptor of the directory stream that reads the list.
int countDescriptors() { return countEntries("/proc/self/fd") - 1; }

// Only leading spaces of the value are dropped. "X-A:" gives an empty string, while an absent
// header gives nullopt.
std::optional<std::string> ScriptedRequest::header(const std::string& name) const {
  std::string wanted = lower(name);
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != wanted) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

ScriptedServer::ScriptedServer(Handler handler, int close_after, SSL_CTX* tls)
    : handler_(std::move(handler)), close_after_(close_after), tls_(tls) {
  // A TLS write to a client that has gone raises SIGPIPE; the program ignores it too.
  ::signal(SIGPIPE, SIG_IGN);
  // This reference is given back at the end of the destructor, after the connection threads have
  // been joined.
  if (tls_) SSL_CTX_up_ref(tls_);
  sock_ = boundSocket(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Listening begins before the constructor returns, so a test can connect at once. sock_ belongs
  // to the accept thread from the next line on.
  applyListening(true);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

// The flag and the shutdowns share one lock: a connection is either listed in open_fds_ and shut
// here, or the accept loop sees stopping_ and closes it. The acceptor is joined before the
// connection threads so that it cannot start another one meanwhile.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  connections_.stopAndJoin();
  ::close(sock_);
  ::close(wake_fd_);
  if (tls_) SSL_CTX_free(tls_);
}

std::string ScriptedServer::url(const std::string& path) const {
  if (tls_) return "https://localhost:" + std::to_string(port_) + path;
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The budget is shared by all connections, not counted for each.
void ScriptedServer::setAnswerBudget(std::optional<int> budget) {
  {
    std::lock_guard lock(mu_);
    budget_ = budget;
  }
  cv_.notify_all();
}

void ScriptedServer::addAnswerBudget(int more) {
  {
    std::lock_guard lock(mu_);
    // With no limit set, counting starts at 0: adding 2 then turns "unlimited" into two more
    // answers.
    budget_ = budget_.value_or(0) + more;
  }
  cv_.notify_all();
}

// Runs in the accept loop (and the constructor, before it starts).
void ScriptedServer::applyListening(bool listen) {
  // listening_ is read without mu_ because only the calling thread writes it; the write below
  // takes the lock for refuseConnections, which reads it from another thread.
  if (listen && !listening_) {
    ::listen(sock_, 256);
  } else if (!listen && listening_) {
    // A bound socket that does not listen answers every connect with a refusal.
    ::close(sock_);
    sock_ = boundSocket(port_);
  }
  std::lock_guard lock(mu_);
  listening_ = listen;
}

void ScriptedServer::refuseConnections(bool refuse) {
  std::unique_lock lock(mu_);
  want_listen_ = !refuse;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Returns only after the accept thread has applied the change, so the caller's next connect
  // meets the new state.
  cv_.wait(lock, [&] { return stopping_ || listening_ == want_listen_; });
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    bool want;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      want = want_listen_;
    }
    // The wish is read again on every turn. A change made after this check is not lost, because
    // the eventfd stays readable until it is read and poll then returns at once.
    if (want != listening_) {
      applyListening(want);
      cv_.notify_all();
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock_, static_cast<short>(listening_ ? POLLIN : 0), 0}};
    // An interrupted poll leaves revents at the zeros set above, so the loop goes round again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
      continue;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
    // The listening socket is non-blocking, so a client that gave up after poll leads here instead
    // of blocking the thread.
    if (fd < 0) continue;
    int index;
    {
      std::lock_guard lock(mu_);
      // Stopping may have begun since poll; the destructor has then already walked open_fds_ and
      // would miss this descriptor.
      if (stopping_) {
        ::close(fd);
        return;
      }
      index = accepted_++;
      open_fds_.insert(fd);
      int on = 1;  // Answers leave at once, as a game server's do.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    connections_.start("test-conn", [this, fd, index] { serve(fd, index); });
  }
}

// Runs in the reader thread and normally ends by an exception when the stream ends. A
// Content-Length that is not a number ends it the same way.
void ScriptedServer::readLoop(client::ConnFunctionsBundle& conn, int index,
                              std::function<void(ScriptedRequest)> deliver) {
  auto line = [&conn] {
    std::string text = conn.connGetLine();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  try {
    for (int number = 0;; ++number) {
      ScriptedRequest request;
      request.connection = index;
      request.index = number;
      std::string request_line = line();
      size_t sp1 = request_line.find(' ');
      // For "GET /x.php?a=1 HTTP/1.1" the spaces are at 3 and 14, so the target is the 10
      // characters from 4.
      size_t sp2 = request_line.find(' ', sp1 + 1);
      request.method = request_line.substr(0, sp1);
      request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      request.path = request.target;
      if (size_t scheme = request.path.find("://"); scheme != std::string::npos) {
        size_t slash = request.path.find('/', scheme + 3);
        request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
      }
      for (std::string h = line(); !h.empty(); h = line()) request.headerLines.push_back(h);
      size_t length = 0;
      if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
      request.body = conn.connGet(static_cast<long long>(length));
      // The stream ended inside the body; such a request is neither recorded nor answered.
      if (request.body.size() < length) return;
      request.received = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mu_);
        // Recorded before delivery, so a handler that calls requests() finds its own request
        // there.
        requests_.push_back(request);
      }
      cv_.notify_all();
      deliver(std::move(request));
    }
  } catch (const std::exception&) {
    // The peer has gone (the plain end of file, a TLS close or reset).
  }
}

// Takes ownership of fd. The calling thread answers while the inner one reads, and both use conn,
// so the reader is joined before conn is destroyed.
void ScriptedServer::serve(int fd, int index) {
  std::unique_ptr<client::DuplexConn> conn;
  if (tls_) {
    client::Fd socket(fd);
    try {
      // A failed handshake leaves no request and no peer_closed_ entry, yet the connection still
      // counts as accepted.
      conn = acceptTlsSession(socket, tls_, kWaitLimit);
    } catch (const std::exception&) {
      // The client refused the certificate, or went away.
      std::lock_guard lock(mu_);
      open_fds_.erase(fd);
      return;  // The socket closes after it is no longer listed.
    }
  } else {
    conn = std::make_unique<client::PlainConn>(client::Fd(fd));
  }
  BlockingQueue<ScriptedRequest> queue;
  std::atomic<bool> closing{false};  // Set before this side shuts the socket.
  std::jthread reader([&] {
    readLoop(*conn, index, [&](ScriptedRequest r) { queue.push(std::move(r)); });
    // A stream that ends before this side begins to close is put down to the client.
    if (!closing) {
      std::lock_guard lock(mu_);
      peer_closed_.insert(index);
    }
    cv_.notify_all();
    // Without this the answering loop would wait in pop for requests that can no longer come.
    queue.close();
  });
  int answered = 0;
  while (std::optional<ScriptedRequest> request = queue.pop()) {
    {
      std::unique_lock lock(mu_);
      // A budget of 0 holds the request here, before its handler is called.
      cv_.wait(lock, [&] { return stopping_ || !budget_ || *budget_ > 0; });
      if (stopping_) break;
      if (budget_) --*budget_;
    }
    // Called without mu_, so a handler may use the server's public methods that take the lock.
    ScriptedReply reply = handler_(*request);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // Two requests arriving together with a delay of 100 ms both leave after about 100 ms when
      // counted from arrival, otherwise after about 100 and 200 ms.
      if (reply.delayFromArrival) {
        cv_.wait_until(lock, request->received + reply.delay, [&] { return stopping_; });
      } else {
        cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
      }
    }
    bool ok = true;
    try {
      conn->connPut(reply.bytes);
      conn->connFlush();
    } catch (const std::exception&) {
      ok = false;
    }
    ++answered;
    // With close_after_ at 2 the connection closes after its second answer, and requests still
    // queued get none.
    if (!ok || reply.close || (close_after_ > 0 && answered >= close_after_)) break;
  }
  // Set before the shutdown, or the reader would report this side's close as the client's.
  closing = true;
  conn->shutdown();
  reader.join();
  {
    std::lock_guard lock(mu_);
    // Unlisted while the descriptor is still open: once closed, its number can be reused, and the
    // destructor would shut a stranger's socket.
    open_fds_.erase(fd);
  }
  conn.reset();
}

std::vector<ScriptedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// On a timeout the failure is recorded but the test goes on, so callers may get fewer than n
// requests and must check before indexing.
std::vector<ScriptedRequest> ScriptedServer::waitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWaitLimit, [&] { return requests_.size() >= n; })) {
    ADD_FAILURE() << "ScriptedServer: waited for " << n << " requests, got " << requests_.size();
  }
  return requests_;
}

// Entries in peer_closed_ are never removed, so a close that came before the call returns at once.
void ScriptedServer::waitForPeerClose(int index) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWaitLimit, [&] { return peer_closed_.count(index) > 0; })) {
    ADD_FAILURE() << "ScriptedServer: connection " << index << " was not closed by the client";
  }
}

bool ScriptedServer::peerClosed(int index) const {
  std::lock_guard lock(mu_);
  return peer_closed_.count(index) > 0;
}

int ScriptedServer::connectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// response(200, "hi") gives "HTTP/1.1 200 OK", "Content-Length: 2", an empty line and "hi". Header
// lines are passed without line ends, and Content-Length is added here, so callers leave it out.
std::string ScriptedServer::response(int code, const std::string& body,
                                     const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Status") + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

}  // namespace brassvane::testing
