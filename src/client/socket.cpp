#include "client/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/brief_spin.h"
#include "core/errors.h"
#include "core/printed_form.h"

namespace brassvane::client {

namespace {

// The cut of the outgoing connections: a flag that each operation on an
// outgoing socket reads first, and a descriptor readable while the cut lasts,
// which every wait on one polls beside its socket. Being readable for as long
// as the cut lasts, it ends a wait that begins just after the cut as surely as
// one already waiting.
std::atomic<bool> g_outgoing_cut{false};
std::mutex g_cut_mu;  // Orders cuts and allows; operations read the flag without it.

struct CutEvent {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int err = fd >= 0 ? 0 : errno;
};
// Made as the program starts, so that no later step finds one more descriptor
// open than before it, and never closed: a wait still running while the
// process's statics are destroyed must not poll a closed (or reused) number.
const CutEvent g_cut_event;

// Without it (the process had no descriptor to spare at its start) no outgoing
// wait could be cut, so none is begun.
int cutDescriptor() {
  if (g_cut_event.fd < 0) throw IoError(systemErrorText("eventfd", g_cut_event.err));
  return g_cut_event.fd;
}

}  // namespace

ShutdownCut::ShutdownCut() : IoError("Brassvane is shutting down.") {}

void cutOutgoingConnections() {
  std::lock_guard lock(g_cut_mu);
  if (g_outgoing_cut.exchange(true) || g_cut_event.fd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(g_cut_event.fd, &one, sizeof one);
  (void)ignored;
}

void allowOutgoingConnections() {
  std::lock_guard lock(g_cut_mu);
  if (!g_outgoing_cut.load()) return;
  if (g_cut_event.fd >= 0) {
    uint64_t count;
    ssize_t ignored = ::read(g_cut_event.fd, &count, sizeof count);
    (void)ignored;
  }
  g_outgoing_cut.store(false);
}

bool outgoingConnectionsCut() { return g_outgoing_cut.load(); }

void checkOutgoingAllowed() {
  if (outgoingConnectionsCut()) throw ShutdownCut();
}

// The kernel can leave quick-ack mode by itself, so one call does not set it for the life of the
// connection.
void requestQuickAck(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::string systemErrorText(const char* operation, int err) {
  return std::string(operation) + ": " + std::strerror(err);
}

Fd newTcpSocket() {
  // IPPROTO_TCP directly: the protocol database is not thread-safe to read and
  // may be missing on small systems.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) throw IoError(systemErrorText("socket", errno));
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    throw IoError(systemErrorText("setsockopt", errno));
  }
  return fd;
}

unsigned int lookupIPv4(const std::string& host) {
  in_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Frees the result list on every way out, the throws included; after a failed lookup the pointer
  // is null and nothing is freed.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  if (rc != 0) {
    throw UserError("openTCPConnection: host lookup failure for " + printedText(host));
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    }
  }
  throw UserError("openTCPConnection: no addresses in host entry for " + printedText(host));
}

namespace {

void waitFor(int fd, short events, std::chrono::milliseconds timeout, const char* operation,
             Direction direction) {
  // poll passes over the negative descriptor of an incoming socket's wait.
  pollfd p[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
  if (direction == Direction::kOutgoing) {
    // The cut sets the flag before it signals the descriptor: a wait that
    // finds the flag unset is woken in its poll.
    p[1].fd = cutDescriptor();
    checkOutgoingAllowed();
  }
  for (;;) {
    int rc = ::poll(p, 2, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (rc > 0) {
      if (p[1].revents != 0) throw ShutdownCut();
      return;  // Ready, or an error the next call will report.
    }
    if (rc == 0) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000);
      throw IoError(std::string(operation) + ": timed out after " + seconds + " s");
    }
    if (errno != EINTR) throw IoError(systemErrorText(operation, errno));
  }
}

}  // namespace

void waitReadable(int fd, std::chrono::milliseconds timeout, const char* operation,
                  Direction direction) {
  waitFor(fd, POLLIN, timeout, operation, direction);
}

bool readableWithinSpin(int fd) {
  return spinBriefly([fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;  // Readable, hung up or failed.
  });
}

void waitWritable(int fd, std::chrono::milliseconds timeout, const char* operation,
                  Direction direction) {
  waitFor(fd, POLLOUT, timeout, operation, direction);
}

Fd connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  checkOutgoingAllowed();
  Fd fd = newTcpSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = lookupIPv4(host);
  // The lookup may have taken long; a cut meanwhile stops the connect.
  checkOutgoingAllowed();
  int flags = ::fcntl(fd.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw IoError(systemErrorText("fcntl", errno));
  }
  const std::string what = "connect to " + host + ":" + std::to_string(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw IoError(systemErrorText(what.c_str(), errno));
    waitWritable(fd.get(), timeout, what.c_str(), Direction::kOutgoing);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) throw IoError(systemErrorText(what.c_str(), err));
  }
  return fd;
}

}  // namespace brassvane::client
