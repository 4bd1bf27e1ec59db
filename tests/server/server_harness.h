// Running the proxy server inside the test process with parts of the test's
// own, and a raw HTTP client for talking to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "server/proxy_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::testing {

// A connected client socket to 127.0.0.1:port whose reads give up after 10 s.
class RawClient {
 public:
  // A `receive_buffer` above 0 fixes the socket's receive buffer at about that
  // size, so that the kernel's tuning cannot let it take in a whole large answer.
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t rc = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (rc <= 0) return;
      off += static_cast<size_t>(rc);
    }
  }
  // One send of at most n bytes; false once the connection is gone.
  bool sendSome(const char* data, size_t n) {
    return ::send(fd_, data, n, MSG_NOSIGNAL) > 0;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes the connection (or 10 s pass).
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t rc = ::recv(fd_, buf, sizeof buf, 0);
      if (rc <= 0) break;
      out.append(buf, static_cast<size_t>(rc));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One request over a new connection; the whole answer.
inline std::string roundTrip(int port, const std::string& request) {
  RawClient c(port);
  c.send(request);
  return c.readAll();
}

inline std::string getRequest(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// An answer as the browser receives it: status line, the given header lines,
// then the length and close headers every answer carries, then the body.
inline std::string framedAnswer(int code, const std::string& header_lines,
                                const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " \r\n" + header_lines +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

inline std::string plainAnswer(int code, const std::string& body) {
  return framedAnswer(code, "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n",
                      body);
}

// The server in a thread of the test, in a temporary working directory.
class InProcessServer {
 public:
  // With `wait_loaded`, returns once the data update has finished (polls the
  // server until it stops giving the loading answer).
  explicit InProcessServer(server::ServerParts parts, bool wait_loaded = true,
                           std::string port_text = "0")
      : cwd_(dir_.path()), parts_(std::move(parts)) {
    auto listening = std::make_shared<std::promise<server::RunningServer>>();
    auto future = listening->get_future();
    parts_.onListening = [listening](const server::RunningServer& r) { listening->set_value(r); };
    thread_ = std::thread([this, port_text] {
      try {
        server::runproxyserver(parts_, port_text);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
    if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      running_ = future.get();
    }
    if (wait_loaded && running_.port > 0) {
      eventually([&] { return roundTrip(port(), getRequest("/brassvane-test")).find("HTTP/1.1 503") != 0; });
    }
  }
  ~InProcessServer() {
    if (thread_.joinable()) {
      if (!stopped_) shutDown();
      thread_.join();
    }
  }

  int port() const { return running_.port; }
  const std::string& secret() const { return running_.globalStuff->shutdownSecretKey; }
  const TempDir& dir() const { return dir_; }
  // Asks for the shutdown with the right key; returns the answer.
  std::string shutDown() {
    stopped_ = true;
    return roundTrip(port(), getRequest("/brassvane-shutdown?secretkey=" + secret()));
  }
  // Waits for runproxyserver to return; its failure, if any.
  std::exception_ptr join() {
    thread_.join();
    return failure_;
  }

 private:
  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  server::ServerParts parts_;
  server::RunningServer running_;
  std::exception_ptr failure_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace brassvane::testing
