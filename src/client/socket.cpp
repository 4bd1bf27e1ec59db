#include "client/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/brief_spin.h"
#include "core/errors.h"
#include "core/printed_form.h"

namespace brassvane::client {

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

void waitFor(int fd, short events, std::chrono::milliseconds timeout, const char* operation) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (rc > 0) return;  // Ready, or an error the next call will report.
    if (rc == 0) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000);
      throw IoError(std::string(operation) + ": timed out after " + seconds + " s");
    }
    if (errno != EINTR) throw IoError(systemErrorText(operation, errno));
  }
}

}  // namespace

void waitReadable(int fd, std::chrono::milliseconds timeout, const char* operation) {
  waitFor(fd, POLLIN, timeout, operation);
}

bool readableWithinSpin(int fd) {
  return spinBriefly([fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;  // Readable, hung up or failed.
  });
}

void waitWritable(int fd, std::chrono::milliseconds timeout, const char* operation) {
  waitFor(fd, POLLOUT, timeout, operation);
}

Fd connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  Fd fd = newTcpSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = lookupIPv4(host);
  int flags = ::fcntl(fd.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw IoError(systemErrorText("fcntl", errno));
  }
  const std::string what = "connect to " + host + ":" + std::to_string(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw IoError(systemErrorText(what.c_str(), errno));
    waitWritable(fd.get(), timeout, what.c_str());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) throw IoError(systemErrorText(what.c_str(), err));
  }
  return fd;
}

}  // namespace brassvane::client
