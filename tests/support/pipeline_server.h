// A scripted game server for the connection tests, on 127.0.0.1 with a port
// chosen by the system: it reads pipelined requests ahead of its answers, can
// hold answers back, delay them, close after a number of answers or on request,
// and refuse connections (the port stays bound but nothing listens) and accept
// them again on the same port. It speaks plain HTTP, or TLS with a given
// certificate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/conn_stream.h"
#include "core/thread_registry.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace brassvane::testing {

struct ScriptedRequest {
  int connection = 0;  // Accepted connection, counted from 0.
  int index = 0;       // Request on that connection, counted from 0.
  std::string method;
  std::string target;  // As in the request line.
  std::string path;    // Path and query of the target.
  std::vector<std::string> headerLines;
  std::string body;
  std::chrono::steady_clock::time_point received;  // When it was completely read.

  // The value of the first header of that name (any case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  bool close = false;  // Close the connection after writing.
  // Count the delay from the request's arrival instead of from the previous
  // answer: a server that works on pipelined requests at the same time.
  bool delayFromArrival = false;
};

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

  // Answers with the handler's reply (called in connection threads, in request
  // order per connection). `close_after`: close each connection after that many
  // answers; 0: never. `tls`: serve TLS with that context's certificate (the
  // server keeps a reference).
  explicit ScriptedServer(Handler handler, int close_after = 0, SSL_CTX* tls = nullptr);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:" + port + path; with TLS "https://localhost:" + port +
  // path, the name of the test certificates.
  std::string url(const std::string& path = "/") const;

  // Answers are written only while the budget allows: nothing means no limit;
  // a number is the count of answers still allowed.
  void setAnswerBudget(std::optional<int> budget);
  void addAnswerBudget(int more);

  // Stops listening (new connections are refused) or listens again.
  void refuseConnections(bool refuse);

  std::vector<ScriptedRequest> requests() const;
  // Waits until at least n requests have arrived; fails the test after a while.
  std::vector<ScriptedRequest> waitForRequests(size_t n) const;
  // Waits until the client has closed connection `index`.
  void waitForPeerClose(int index) const;
  bool peerClosed(int index) const;
  int connectionsAccepted() const;

  // "HTTP/1.1 code reason", the header lines, Content-Length of the body.
  static std::string response(int code, const std::string& body,
                              const std::vector<std::string>& headers = {});

 private:
  void acceptLoop();
  void applyListening(bool listen);
  void serve(int fd, int index);
  void readLoop(client::ConnFunctionsBundle& conn, int index,
                std::function<void(ScriptedRequest)> deliver);

  Handler handler_;
  int close_after_;
  SSL_CTX* tls_;
  int port_ = 0;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                // Guarded by mu_.
  bool want_listen_ = true;              // Guarded by mu_.
  bool listening_ = false;               // Guarded by mu_. As applied by the accept loop.
  int sock_ = -1;                        // Used by the accept loop only.
  std::optional<int> budget_;            // Guarded by mu_.
  std::vector<ScriptedRequest> requests_;  // Guarded by mu_.
  std::set<int> peer_closed_;            // Guarded by mu_.
  std::set<int> open_fds_;               // Guarded by mu_.
  int accepted_ = 0;                     // Guarded by mu_.

  ThreadRegistry connections_;
  std::jthread acceptor_;
};

// The number of threads and of open descriptors of this process.
int countThreads();
int countDescriptors();

}  // namespace brassvane::testing
