#include "support/pipeline_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/socket.h"
#include "core/character_file_name.h"
#include "core/database.h"
#include "core/errors.h"
#include "server/page_handlers.h"
#include "server/proxy_server.h"
#include "state/state_tables.h"
#include "support/eventually.h"

namespace brassvane::server::pipeline_testing {

namespace {

// Bounds each wait separately: start() can spend it once on listening and once more on the data
// files.
constexpr auto kDeadline = std::chrono::seconds(20);

// The scripts the source tree ships in its "scripts" folder.
constexpr const char* kShippedScripts[] = {"process-page.lua", "printer.lua", "automate.lua",
                                           "intercept.lua", "chat.lua", "sendchat.lua",
                                           "parselog.lua"};

// The path of a request target in origin form or in absolute form.
std::string pathOf(std::string target) {
  if (size_t scheme = target.find("://"); scheme != std::string::npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  size_t q = target.find_first_of("?#");
  return q == std::string::npos ? target : target.substr(0, q);
}

// Each header passed in must bring its own line end. Any code but 200 gets the reason "Found",
// which suits the 302 used here.
std::string httpReply(int code, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Found") + "\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

FakeGame::FakeGame(SSL_CTX* tls)
    : tls_(tls != nullptr),
      server_(std::make_unique<testing::FakeServer>(
          testing::FakeServer::Options{tls},
          [this](const testing::FakeRequest& request) { return reply(request); })) {}

std::string FakeGame::url() const {
  // FakeServer::url() gives only http addresses, so the TLS one is put together here.
  if (tls_) return "https://localhost:" + std::to_string(server_->port()) + "/";
  return server_->url("/");
}

// Lets a stalled handler go before the members are destroyed; otherwise the server's destructor
// could wait out the whole stall to join its worker.
FakeGame::~FakeGame() { release(); }

// Holds one path at a time: a second call replaces the first and arms the stall again after a
// release.
void FakeGame::stall(const std::string& path) {
  std::lock_guard lock(mu_);
  stalled_path_ = path;
  released_ = false;
}

void FakeGame::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  stall_cv_.notify_all();
}

// True once a request is being held, false if none is by the timeout.
bool FakeGame::waitStalled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return stall_cv_.wait_for(lock, timeout, [this] { return held_ > 0; });
}

void FakeGame::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mu_);
  redirects_[path] = location;
}

void FakeGame::setOverride(Override answer) {
  std::lock_guard lock(mu_);
  override_ = std::move(answer);
}

std::vector<std::string> FakeGame::requestLines() const {
  std::vector<std::string> lines;
  for (const testing::FakeRequest& r : server_->requests()) lines.push_back(r.requestLine());
  return lines;
}

std::string FakeGame::pageFor(const std::string& path) {
  return "<html><body>page " + path + "</body></html>";
}

testing::FakeReply FakeGame::reply(const testing::FakeRequest& request) {
  Override answer;
  {
    std::lock_guard lock(mu_);
    // Copied so that the override runs without the lock and may itself block or call this object's
    // methods.
    answer = override_;
  }
  if (answer) {
    // An override that returns nothing leaves the request to the ordinary answers below.
    if (std::optional<testing::FakeReply> r = answer(request)) return *r;
  }
  std::istringstream line(request.requestLine());
  std::string method, target;
  line >> method >> target;
  const std::string path = pathOf(target);
  // This path and the action bar are answered before stalls and redirects are looked up, so
  // neither stall() nor redirect() affects them.
  if (path == "/api.php") {
    if (!loggedIn.load()) return httpReply(302, "Location: /login.php\r\n", "");
    // The number goes out as turnsplayed, so a test can tell one status answer from another, such
    // as those before and after a page.
    int n = ++statuses_;
    testing::FakeReply r = httpReply(
        200, "Content-Type: application/json\r\n",
        std::string("{\"status\":{\"name\":\"") + kName + "\",\"pwd\":\"" + kPwd +
            "\",\"ascensions\":\"3\",\"daysthisrun\":\"2\",\"turnsplayed\":\"" +
            std::to_string(n) + "\"},\"inventory\":{}}");
    r.delay = std::chrono::milliseconds(statusDelayMs.load());
    return r;
  }
  if (path == "/actionbar.php") {
    return httpReply(200, "Content-Type: application/json\r\n", "{\"actions\":[]}");
  }
  {
    std::unique_lock lock(mu_);
    if (!stalled_path_.empty() && path == stalled_path_ && !released_) {
      ++held_;
      stall_cv_.notify_all();
      // Waiting gives up the lock, so other pages are still answered. After a release, or 30
      // seconds at most, the request goes on to its normal answer.
      stall_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      --held_;
    }
    auto it = redirects_.find(path);
    if (it != redirects_.end()) return httpReply(302, "Location: " + it->second + "\r\n", "");
  }
  std::string page = pageFor(path);
  // Pads to exactly the wanted size right after the six characters of "<html>". The page for "/a"
  // has 33 characters, so a size of 100 adds 67; a size of 33 or less changes nothing.
  if (size_t size = pageSize.load(); size > page.size()) page.insert(6, size - page.size(), 'x');
  return httpReply(200, "Content-Type: text/html\r\n", page);
}

HttpAnswer browserRequest(int port, const std::string& method, const std::string& target,
                          const std::string& body, const std::string& cookie) {
  HeaderPairs headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return browserRequestWith(port, method, target, headers, body, cookie);
}

HttpAnswer browserRequestWith(int port, const std::string& method, const std::string& target,
                              const HeaderPairs& headers, const std::string& body,
                              const std::string& cookie) {
  client::Fd fd = client::connectTcp("127.0.0.1", port, std::chrono::seconds(30));
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send to the proxy failed");
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  auto complete = [&raw] {
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    size_t at = raw.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > head_end) return false;
    return raw.size() >= head_end + 4 + std::stoul(raw.substr(at + 18, 20));
  };
  while (!complete()) {
    client::waitReadable(fd.get(), std::chrono::seconds(60), "read the proxy's answer");
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) throw std::runtime_error("recv from the proxy failed");
    if (n == 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  HttpAnswer answer;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no answer head: " + raw);
  std::istringstream head(raw.substr(0, head_end));
  std::string status_line;
  std::getline(head, status_line);
  answer.status = std::stoi(status_line.substr(9, 3));
  for (std::string h; std::getline(head, h);) {
    if (!h.empty() && h.back() == '\r') h.pop_back();
    size_t colon = h.find(": ");
    answer.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
  }
  answer.body = raw.substr(head_end + 4);
  return answer;
}

// Moves the process into the test directory and sets the environment here, so that both are in
// place before start() runs the server.
Proxy::Proxy(FakeGame& game) : game_(game) {
  old_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::filesystem::create_directory("scripts");
  env_dir_ = std::make_unique<testing::ScopedEnv>("BRASSVANE_DIRECTORY", dir_.path().c_str());
  env_server_ = std::make_unique<testing::ScopedEnv>("BRASSVANE_SERVER", game_.url().c_str());
  env_browser_ = std::make_unique<testing::ScopedEnv>("BRASSVANE_LAUNCH_BROWSER", "0");
  env_proxy_ = std::make_unique<testing::ScopedEnv>("BRASSVANE_USE_PROXY_SERVER", nullptr);
}

Proxy::~Proxy() {
  // The server must stop while its directory and environment still exist; they go with the
  // members, after this body.
  stop();
  std::error_code ec;
  // The error code overload keeps a failure from throwing out of the destructor.
  if (old_cwd_) std::filesystem::current_path(*old_cwd_, ec);
}

void Proxy::writeScript(const std::string& name, const std::string& code) {
  std::ofstream(dir_.file("scripts/" + name), std::ios::binary) << code;
}

void Proxy::setCharacterState(const std::string& name, const std::string& value) {
  std::filesystem::create_directories(dir_.path() / "state");
  Database db(dir_.file("state/" + stateDatabaseFileName(FakeGame::kName)));
  state::writeStateRow(db, "character", name, value);
}

void Proxy::start() {
  auto listening = std::make_shared<OneShot<RunningServer>>();
  runner_ = std::jthread([listening, drain_limit = drainLimit] {
    ServerParts parts;
    parts.drainLimit = drain_limit;
    parts.requestHandler = handlePageRequest;
    parts.chatHandler = handleChatRequest;
    parts.updateDataFiles = [] {};
    parts.launchBrowser = [](int) {};
    parts.startConnectionManager = startGameConnection;
    parts.makeDatabases = makeDatabaseRegistries;
    parts.onListening = [listening](const RunningServer& s) { listening->setValue(s); };
    try {
      runproxyserver(parts, "0");
    } catch (...) {
      listening->setFailure(std::current_exception());
    }
  });
  ASSERT_TRUE(listening->waitFor(kDeadline)) << "the proxy did not start";
  const RunningServer& running = listening->get();
  port_ = running.port;
  global_ = running.globalStuff;
  running_ = true;
  // Until the data files count as loaded, every page is the loading answer.
  ASSERT_TRUE(testing::eventually(
      [&] { return browserRequest(port_, "GET", "/brassvane-test").status == 200; }, kDeadline))
      << "data files never loaded";
}

void Proxy::stop() {
  if (!running_) return;
  // Cleared first, so the destructor's call does nothing after a test has stopped the proxy
  // itself.
  running_ = false;
  browserRequest(port_, "GET", "/brassvane-shutdown?secretkey=" + global_->shutdownSecretKey);
  // Once this returns, runproxyserver has returned as well.
  runner_.join();
}

std::vector<Proxy::Row> Proxy::rows() {
  std::vector<Row> out;
  const std::string file =
      dir_.file("logs/raw/" + runLogFileName(FakeGame::kName, 4));
  // No log yet counts as no rows, which lets waitForRows() poll from the start.
  if (!std::filesystem::exists(file)) return out;
  // Read the file itself, under SQLite's locks: reader and writer each wait for
  // the other's lock (busy timeout), so a query never sees a write half done, as
  // a copy of the file taken during a commit would.
  try {
    Database db(file);
    std::vector<DbRow> result = runDbQuery(db,
                               "SELECT time, statusbefore, statusafter, statebefore, stateafter, "
                               "sessionid, requestedurl, parameters, retrievedurl, pagetext "
                               "FROM pageloads ORDER BY rowid;",
                               {});
    // Must keep the order and number of the columns in the SELECT, as values are matched by
    // position.
    static const char* const kColumns[] = {"time",        "statusbefore", "statusafter",
                                           "statebefore", "stateafter",   "sessionid",
                                           "requestedurl", "parameters",  "retrievedurl",
                                           "pagetext"};
    for (const auto& r : result) {
      Row row;
      // A database NULL becomes the text "<NULL>", so a test can tell it from an empty string.
      for (size_t i = 0; i < 10; ++i) row[kColumns[i]] = r.at(i).value().value_or("<NULL>");
      out.push_back(std::move(row));
    }
  } catch (const std::exception&) {
    // Not created yet, or busy: the caller polls again.
  }
  return out;
}

std::vector<Proxy::Row> Proxy::waitForRows(size_t n) {
  std::vector<Row> found;
  if (!testing::eventually([&] { return (found = rows()).size() >= n; }, kDeadline)) {
    ADD_FAILURE() << "only " << found.size() << " of " << n << " page-load rows";
  }
  return found;
}

bool Proxy::runLogExists() {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(dir_.path() / "logs" / "raw", ec);
  // A missing directory is reported through the error code and means no log; otherwise any entry
  // at all counts.
  if (ec) return false;
  return it != std::filesystem::directory_iterator();
}

std::map<std::string, std::string> Proxy::stateRows(const std::string& table) {
  const std::string file = dir_.file("state/" + stateDatabaseFileName(FakeGame::kName));
  // A missing database gives an empty map. Unlike in rows(), a failed read reaches the caller as
  // an exception.
  if (!std::filesystem::exists(file)) return {};
  Database db(file);
  return state::readStateTable(db, table);
}

std::string Proxy::fileText(const std::string& name) {
  // A file that cannot be opened gives empty text, just as an empty file does.
  std::ifstream in(dir_.file(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeShippedScripts(Proxy& proxy) {
  const std::string source = BRASSVANE_SOURCE_TREE;
  for (const char* name : kShippedScripts) {
    std::ifstream in(source + "/scripts/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::stringstream code;
    code << in.rdbuf();
    proxy.writeScript(name, code.str());
  }
}

void writeShippedScripts(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "scripts");
  for (const char* name : kShippedScripts) {
    std::filesystem::copy_file(std::filesystem::path(BRASSVANE_SOURCE_TREE) / "scripts" / name,
                               dir / "scripts" / name);
  }
}

}  // namespace brassvane::server::pipeline_testing
