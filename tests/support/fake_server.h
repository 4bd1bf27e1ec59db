// A fake game server for tests: a loopback TCP (or TLS) server on 127.0.0.1 with
// a port chosen by the system. It records every request it receives and answers
// from a script of replies or from a handler function. Like a real server it
// closes a connection after answering a request that says "Connection: close".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace brassvane::testing {

// One request as it arrived: the head (request line to the empty line, both
// included) and the body announced by its Content-Length.
struct FakeRequest {
  int connection = 0;  // Which accepted connection, counted from 0.
  std::string head;
  std::string body;

  std::string raw() const { return head + body; }
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
  // Header lines after the request line, without their line endings.
  std::vector<std::string> headerLines() const;
};

struct FakeReply {
  std::string bytes;                    // Written exactly as they are.
  std::chrono::milliseconds delay{0};   // Waited before writing (a slow server).
  bool close = false;                   // Close the connection after writing.
  std::string repeat;                   // After `bytes`, written again and again until
                                        // the client stops taking them (a hostile server).
  int tunnelToPort = 0;                 // After writing, relay bytes both ways to
                                        // 127.0.0.1:port (a CONNECT tunnel).

  FakeReply() = default;
  FakeReply(std::string b) : bytes(std::move(b)) {}  // NOLINT: a reply is its bytes.
  FakeReply(const char* b) : bytes(b) {}             // NOLINT
  // Close the connection without answering.
  static FakeReply hangUp() {
    FakeReply r;
    r.close = true;
    return r;
  }
  // A 200 answer whose body is the HTML page `body`.
  static FakeReply htmlPage(const std::string& body) {
    return FakeReply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  struct Options {
    SSL_CTX* tls = nullptr;      // Serve TLS with this context (the server keeps a reference).
    int closeAfter = 0;          // Close each connection after this many answers; 0: never.
    bool closeOnAccept = false;  // Accept and close every connection at once.
  };

  // Answers with the scripted replies, in order; a request that finds the script
  // empty waits until a reply is added.
  FakeServer() : FakeServer(Options{}) {}
  explicit FakeServer(Options options);
  // Answers every request with the handler's reply (called in connection threads).
  FakeServer(Options options, Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void answer(FakeReply reply);
  void setCloseOnAccept(bool on) { close_on_accept_ = on; }

  int port() const { return port_; }
  // "http://127.0.0.1:" + port + path.
  std::string url(std::string_view path = "/") const;
  // "127.0.0.1:" + port, as BRASSVANE_USE_PROXY_SERVER would hold it.
  std::string authority() const;

  std::vector<FakeRequest> requests() const;
  // Waits until at least n requests have arrived (fails the test after `timeout`).
  std::vector<FakeRequest> waitForRequests(size_t n, std::chrono::milliseconds timeout =
                                                         std::chrono::seconds(10)) const;
  int connectionsAccepted() const { return accepted_; }
  // Bytes received on connections that ended without a complete request head
  // (a TLS client that gave up during the handshake sends none).
  std::string strayBytes() const;

 private:
  class Connection;
  void acceptLoop();
  void serve(int fd, int index);
  FakeReply scriptedReply(const FakeRequest& request);

  Options options_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // An eventfd signalled once at shutdown; every wait polls it.
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> close_on_accept_{false};
  std::atomic<int> accepted_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<FakeReply> script_;       // Guarded by mu_.
  std::vector<FakeRequest> requests_;  // Guarded by mu_.
  std::string stray_;                  // Guarded by mu_.
  std::list<std::jthread> workers_;    // Guarded by mu_; joined on destruction.
  std::jthread acceptor_;
};

}  // namespace brassvane::testing
