// The whole program under test: the proxy server started on a free loopback
// port in a temporary working directory with fixture scripts, in front of a fake
// game server that plays a logged-in (or logged-out) character; a plain HTTP
// client for the browser's side; readers of the page-load rows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cells.h"
#include "core/records.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace brassvane::server::pipeline_testing {

// The game server's side: every request is recorded by the fake server; the
// status query answers with a JSON status whose "turnsplayed" counts the status
// answers given, so that every status text is different.
class FakeGame {
 public:
  // `tls`: the game server speaks TLS with that context's certificate (for
  // "localhost") and its address is "https:".
  explicit FakeGame(SSL_CTX* tls = nullptr);
  ~FakeGame();  // Releases a stalled request, so the server's threads can end.

  std::atomic<bool> loggedIn{true};
  // Each status answer waits this long first (a slow status query).
  std::atomic<int> statusDelayMs{0};
  // When set, pages are padded to this many bytes.
  std::atomic<size_t> pageSize{0};
  // path -> redirect target ("Location") instead of a page.
  void redirect(const std::string& path, const std::string& location);
  // Answers before the rules above when it gives a reply (called in the fake's
  // connection threads).
  using Override = std::function<std::optional<testing::FakeReply>(const testing::FakeRequest&)>;
  void setOverride(Override answer);
  // Requests for the path are held, unanswered, until release() (or 30 s pass),
  // like a game server that hangs on one page.
  void stall(const std::string& path);
  void release();
  // Waits until a request for the stalled path is being held.
  bool waitStalled(std::chrono::milliseconds timeout);

  std::string url() const;
  int port() const { return server_->port(); }
  // Request lines ("GET /x.php HTTP/1.1") in arrival order.
  std::vector<std::string> requestLines() const;
  std::vector<testing::FakeRequest> requests() const { return server_->requests(); }
  // The page the fake answers for a path: "<html><body>page " + path + "</body></html>".
  static std::string pageFor(const std::string& path);

  static constexpr const char* kName = "Tester";
  static constexpr const char* kPwd = "f00dcafe";

 private:
  testing::FakeReply reply(const testing::FakeRequest& request);

  bool tls_;
  std::atomic<int> statuses_{0};
  std::mutex mu_;
  std::map<std::string, std::string> redirects_;  // Guarded by mu_.
  Override override_;                              // Guarded by mu_.
  std::condition_variable stall_cv_;
  std::string stalled_path_;  // Guarded by mu_.
  int held_ = 0;              // Guarded by mu_: requests being held.
  bool released_ = false;     // Guarded by mu_.
  std::unique_ptr<testing::FakeServer> server_;
};

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request over a new connection; reads the answer's Content-Length, or
// until the connection closes when it has none (the proxy's answers).
HttpAnswer browserRequest(int port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::string& cookie = "PHPSESSID=abc123def");
// The same with the given headers after Host and Cookie (a body gets its
// Content-Length, and no Content-Type unless the headers name one).
HttpAnswer browserRequestWith(int port, const std::string& method, const std::string& target,
                              const HeaderPairs& headers, const std::string& body = "",
                              const std::string& cookie = "PHPSESSID=abc123def");

// The proxy in a temporary directory (working directory and base directory);
// scripts are written before start(). Stops (shutdown page) when destroyed.
class Proxy {
 public:
  explicit Proxy(FakeGame& game);
  ~Proxy();

  // The longest wait for queued database actions at the stop; set before start().
  std::chrono::milliseconds drainLimit{std::chrono::seconds(10)};

  void writeScript(const std::string& name, const std::string& code);
  // A character variable in the state database, before start().
  void setCharacterState(const std::string& name, const std::string& value);
  void start();
  // Shuts the server down and waits until every thread has been joined and the
  // databases and logs have been drained.
  void stop();

  HttpAnswer get(const std::string& target) { return browserRequest(port_, "GET", target); }
  int port() const { return port_; }
  GlobalRefStuff& global() { return *global_; }

  // Rows of the character's run log, each column name -> value ("<NULL>" for NULL).
  using Row = std::map<std::string, std::string>;
  std::vector<Row> rows();
  // Polls until at least n rows are there (fails the test after the deadline).
  std::vector<Row> waitForRows(size_t n);
  bool runLogExists();
  // The rows of one table of the character's state database ("character",
  // "day_4_2", ...); empty when there is no such table. Read after stop().
  std::map<std::string, std::string> stateRows(const std::string& table);
  std::string fileText(const std::string& name);

 private:
  FakeGame& game_;
  testing::TempDir dir_;
  std::optional<std::filesystem::path> old_cwd_;
  std::unique_ptr<testing::ScopedEnv> env_dir_, env_server_, env_browser_, env_proxy_;
  int port_ = 0;
  std::shared_ptr<GlobalRefStuff> global_;
  std::jthread runner_;
  bool running_ = false;
};

// Copies the scripts shipped in the source tree's "scripts" folder into the
// proxy's scripts folder.
void writeShippedScripts(Proxy& proxy);
// The same into the "scripts" folder of the working directory `dir`.
void writeShippedScripts(const std::filesystem::path& dir);

}  // namespace brassvane::server::pipeline_testing
