// The real program, started as a child process in a temporary working
// directory. The test learns the listening port from the child's open sockets
// (/proc), so the program prints nothing for tests; the shutdown key comes over
// an inherited pipe named by BRASSVANE_TEST_SHUTDOWN_KEY_FD.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <bzlib.h>

#include "core/character_file_name.h"
#include "core/database.h"
#include "server_harness.h"
#include "support/child_program.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/loopback_listener.h"
#include "support/pipeline_harness.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace brassvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

class Program {
 public:
  // With `key_file`, descriptor 3 is that regular file instead of the key's pipe.
  Program(const std::filesystem::path& dir, std::map<std::string, std::string> env,
          const std::filesystem::path& key_file = {}) {
    int out[2], key[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(key, O_CLOEXEC), 0);
    if (!key_file.empty()) {
      ::close(key[1]);
      key[1] = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(key[1], 0);
    }
    // A test may give a value of its own (to see it refused).
    env.emplace("BRASSVANE_TEST_SHUTDOWN_KEY_FD", "3");
    std::vector<std::string> texts;
    for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
    if (const char* path = std::getenv("PATH")) texts.push_back(std::string("PATH=") + path);
    const char* binary = std::getenv("BRASSVANE_BINARY");
    EXPECT_NE(binary, nullptr) << "BRASSVANE_BINARY is set by CTest";
    pid_ = startChildProgram(binary ? binary : "", dir, std::move(texts), out[1], key[1]);
    ::close(out[1]);
    ::close(key[1]);
    out_ = out[0];
    key_ = key[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(key_);
  }

  // Console output read so far, after reading what arrives within `wait`.
  const std::string& output(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    readFor(wait, [] { return false; });
    return text_;
  }
  // Waits until the console shows `line` as a whole line.
  bool waitForLine(const std::string& line) {
    return readFor(std::chrono::seconds(10),
                   [&] { return ("\n" + text_).find("\n" + line + "\n") != std::string::npos; });
  }
  // Waits until the process has ended; its exit status, -1 on a timeout (a
  // process that goes on running then is killed by the destructor).
  int waitExit() {
    readFor(std::chrono::seconds(20), [] { return false; }, true);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit status if the process ends within `limit` (its console closing
  // shows that), else -1; unlike waitExit it never waits longer.
  int exitWithin(std::chrono::milliseconds limit) {
    readFor(limit, [this] { return eof_; }, true);
    if (!eof_) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string shutdownKey() {
    std::string key;
    char c;
    pollfd p{key_, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(key_, &c, 1) == 1 && c != '\n') key += c;
    return key;
  }
  // The port the child listens on, found through its sockets in /proc.
  int listeningPort() {
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      if (int port = findListeningPort(); port > 0) return port;
      output(std::chrono::milliseconds(20));
    }
    return 0;
  }
  // The port once the program serves (its test page no longer says that it
  // is loading); 0 when it never listens or never serves.
  int servingPort() {
    const int port = listeningPort();
    if (port <= 0) return 0;
    const bool serving = eventually([&] {
      return roundTrip(port, getRequest("/brassvane-test")).find(" 503 ") == std::string::npos;
    });
    return serving ? port : 0;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  // Tests the condition before the first wait, so text read earlier can satisfy it at once, and
  // again whenever reading stops. The result is the condition's last value, not whether data
  // arrived.
  template <typename Done>
  bool readFor(std::chrono::milliseconds limit, Done done, bool until_eof = false) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // Zero milliseconds left still allows one poll, which is how a zero limit picks up output
      // that is already waiting.
      if (left.count() < 0 || eof_) return done();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return done();
      char buf[4096];
      ssize_t rc = ::read(out_, buf, sizeof buf);
      if (rc <= 0) {
        // Stays set, so later calls return at once instead of polling a finished pipe.
        eof_ = true;
        return done();
      }
      text_.append(buf, static_cast<size_t>(rc));
      if (!until_eof && limit.count() == 0) return done();
    }
  }

  static std::vector<std::string> socketInodes(const std::string& pid) {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
      std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      // The link "socket:[12345]" has 14 characters; skipping 8 and taking 14 - 9 = 5 leaves
      // "12345".
      if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    return inodes;
  }

  int findListeningPort() {
    // Until the child has run the program it still holds the test's sockets.
    std::vector<std::string> ours = socketInodes("self");
    std::vector<std::string> inodes;
    for (const std::string& inode : socketInodes(std::to_string(pid_))) {
      if (std::find(ours.begin(), ours.end(), inode) == ours.end()) inodes.push_back(inode);
    }
    // This table covers the whole network namespace, not just the child, so a row counts only if
    // its inode is among the child's own sockets.
    std::ifstream tcp("/proc/" + std::to_string(pid_) + "/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // Keeps listening sockets bound to the loopback address, which the table writes in
      // hexadecimal. For "0100007F:1F90" the text after the ninth character is "1F90", giving port
      // 8080.
      if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;
      for (const auto& mine : inodes) {
        if (mine == inode) return std::stoi(local.substr(9), nullptr, 16);
      }
    }
    return 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int key_ = -1;
  bool eof_ = false;
  // Set once waitpid has collected the child.
  bool exited_ = false;
  // Never trimmed, so checks on how the console begins still work at the end of a test.
  std::string text_;
};

// Port 0 lets the system pick a free port, so tests do not collide and must ask listeningPort for
// it. No data source is set here; tests that need one add it.
std::map<std::string, std::string> baseEnv(const TempDir& dir) {
  return {{"BRASSVANE_DIRECTORY", dir.file("base")},
          {"BRASSVANE_LAUNCH_BROWSER", "0"},
          {"BRASSVANE_PORT", "0"},
          {"BRASSVANE_SERVER", "http://127.0.0.1:1/"}};
}

// How the console ends after a stop by SIGINT or SIGTERM.
constexpr const char* kInterruptEnding = "mainError: user interrupt\nDone! (main finished)\n";

// Passes page text through unchanged. Without a scripts folder the console begins with a warning
// instead of "Starting...".
void writeFixtureScript(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "scripts");
  std::ofstream(dir.path() / "scripts" / "process-page.lua")
      << "return function(request) return request.text end\n";
}

TEST(ProgramTest, StartsServesAndShutsDownCleanly) {
  TempDir dir;
  writeFixtureScript(dir);
  Program program(dir.path(), baseEnv(dir));
  int port = program.listeningPort();
  ASSERT_GT(port, 0) << program.output();
  std::string key = program.shutdownKey();
  ASSERT_EQ(key.size(), 32u);
  // Without data sources the update fails at once and the program serves.
  ASSERT_TRUE(program.waitForLine("Failed to update data files: user error (the remote address "
                                  "setting BRASSVANE_DATA_MIRROR_URL is not set)"))
      << program.output();
  std::string alive;
  eventually([&] {
    return (alive = roundTrip(port, getRequest("/brassvane-test"))).find(" 503 ") == std::string::npos;
  });
  EXPECT_EQ(alive, plainAnswer(200, "Brassvane is alive."));
  EXPECT_EQ(roundTrip(port, getRequest("/brassvane-shutdown?secretkey=" + std::string(32, '0'))),
            plainAnswer(200, "Denied."));
  RawClient idle(port);  // An idle connection delays neither answers nor the shutdown.
  EXPECT_EQ(roundTrip(port, getRequest("/brassvane-shutdown?secretkey=" + key)),
            plainAnswer(200, "Closing."));
  EXPECT_EQ(program.waitExit(), 0);
  const std::string& out = program.output();
  EXPECT_EQ(out.rfind("Starting...\n", 0), 0u) << out;
  EXPECT_NE(out.find("Downloading data files..."), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Shutting down.\nDone! (main finished)\n")) << out;
  EXPECT_EQ(out.find(key), std::string::npos) << "the secret is never shown";
  for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / log)) << log;
    std::ifstream in(dir.path() / log);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents.find(key), std::string::npos) << log;
  }
}

TEST(ProgramTest, LoadingAnswerWhileTheDataSourcesHoldTheUpdate) {
  TempDir dir;
  FakeServer sources;  // Holds every request until it is given a reply.
  auto env = baseEnv(dir);
  env["BRASSVANE_DATA_SOURCE_URL"] = sources.url("/");
  env["BRASSVANE_DATA_MIRROR_URL"] = sources.url("/");
  Program program(dir.path(), env);
  int port = program.listeningPort();
  ASSERT_GT(port, 0) << program.output();
  sources.waitForRequests(1);
  ASSERT_NE(port, sources.port());
  const std::string loading =
      plainAnswer(503, "Error: Brassvane is still loading data files. Try again in a minute.");
  for (const char* path : {"/brassvane-test", "/brassvane-shutdown", "/game.php"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(roundTrip(port, getRequest(path)), loading) << program.output();
  }
  // Both sources fail: the update gives up, and the program serves.
  sources.answer(FakeReply::hangUp());
  sources.answer(FakeReply::hangUp());
  std::string alive;
  eventually([&] { return (alive = roundTrip(port, getRequest("/brassvane-test"))) != loading; });
  EXPECT_EQ(alive, plainAnswer(200, "Brassvane is alive."));
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(), 0);
  const std::string& out = program.output();
  // A missing scripts folder is only a warning.
  EXPECT_EQ(out.rfind("WARNING: Trying to start without required files in the \"scripts\" "
                      "directory.\n         Did you unzip the files correctly?\n",
                      0),
            0u)
      << out;
  EXPECT_TRUE(out.ends_with(kInterruptEnding)) << out;
}

// Whether 127.0.0.1:port still accepts connections.
bool accepting(int port) {
  RawClient client(port);
  return client.connected();
}

// The stop still writes every browser its answer. A browser that reads
// nothing of a large one holds the stop (for twice the request read limit),
// and a second interrupt ends that wait.
TEST(ProgramTest, SecondInterruptEndsAStopThatWaitsForWorkInHand) {
  // Far more than the kernel buffers of a connection whose reader takes nothing
  // (the browser's receive buffer is held small below; a send buffer grows to 4 MB).
  const FakeReply answer = FakeReply::htmlPage(std::string(16 << 20, 'x'));
  FakeServer game(FakeServer::Options{}, [&](const FakeRequest& r) {
    const std::string line = r.requestLine();
    if (line.find("/big.php") != std::string::npos) return answer;
    // No character is logged in: the status query leads to the login page.
    if (line.find("/api.php") != std::string::npos) {
      return FakeReply("HTTP/1.1 302 Found\r\nLocation: /login.php\r\nContent-Length: 0\r\n\r\n");
    }
    return FakeReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlogin");
  });
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    writeFixtureScript(dir);
    auto env = baseEnv(dir);
    env["BRASSVANE_SERVER"] = game.url("/");
    Program program(dir.path(), env);
    int port = program.servingPort();
    ASSERT_GT(port, 0) << program.output();
    RawClient browser(port, 4096);
    browser.send(getRequest("/big.php"));
    pollfd answering{browser.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&answering, 1, 10000), 1) << program.output();
    program.signal(sig);
    // The first interrupt is taken: nothing more is accepted, while the stop
    // still waits for the answer to be taken.
    ASSERT_TRUE(eventually([&] { return !accepting(port); })) << program.output();
    program.signal(sig);
    EXPECT_EQ(program.exitWithin(std::chrono::seconds(10)), 128 + sig) << program.output();
  }
}

// Every failure that ends the program is told apart from a clean stop by its
// exit status, after the same two closing lines.
TEST(ProgramTest, FatalFailuresEndWithStatusOne) {
  TempDir first_dir;
  Program first(first_dir.path(), baseEnv(first_dir));
  int port = first.listeningPort();
  ASSERT_GT(port, 0);
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;  // Over baseEnv.
    std::string failure;
    // Prepares the working directory, or nothing.
    std::function<void(const TempDir&)> prepare = nullptr;
    bool text_logs_open = true;
    bool key_on_file = false;  // Descriptor 3 is a regular file.
  };
  const auto regular_file = [](const TempDir& dir) { std::ofstream(dir.file("plain")) << "x"; };
  const std::vector<Row> rows = {
      {"port in use",
       {{"BRASSVANE_PORT", std::to_string(port)}},
       "mainError: bind 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {"port not a number",
       {{"BRASSVANE_PORT", "abc"}},
       "mainError: user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not "
       "\"abc\")"},
      {"port out of range",
       {{"BRASSVANE_PORT", "70000"}},
       "mainError: user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not "
       "\"70000\")"},
      {"port followed by a space",
       {{"BRASSVANE_PORT", "18481 "}},
       "mainError: user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not "
       "\"18481 \")"},
      {"port negative",
       {{"BRASSVANE_PORT", " -1\n"}},
       "mainError: user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not "
       "\" -1\\n\")"},
      {"text log cannot be opened",
       {},
       "mainError: openFile: timing-log.txt: Is a directory",
       [](const TempDir& dir) { std::filesystem::create_directory(dir.path() / "timing-log.txt"); },
       false},
      {"server not http",
       {{"BRASSVANE_SERVER", "ftp://127.0.0.1:1/"}},
       "mainError: user error (BRASSVANE_SERVER must be an absolute http: or https: address with "
       "a host (and a port, if any, from 1 to 65535), such as \"http://www.qelmarch.com/\", not "
       "\"ftp://127.0.0.1:1/\")"},
      {"server without a scheme",
       {{"BRASSVANE_SERVER", "www.qelmarch.com"}},
       "mainError: user error (BRASSVANE_SERVER must be an absolute http: or https: address with "
       "a host (and a port, if any, from 1 to 65535), such as \"http://www.qelmarch.com/\", not "
       "\"www.qelmarch.com\")"},
      {"directory under a regular file",
       {{"BRASSVANE_DIRECTORY", "plain/base"}},
       "mainError: user error (BRASSVANE_DIRECTORY must be a folder in which the state/ and logs/ "
       "folders can be made and written; createDirectory: plain/base/state/: Not a directory)",
       regular_file},
      {"compression pause not a number",
       {{"BRASSVANE_COMPRESSION_PAUSE_MS", "abc"}},
       "mainError: user error (BRASSVANE_COMPRESSION_PAUSE_MS must be a whole number of "
       "milliseconds from 0 to 60000, not \"abc\")"},
      {"login port out of range",
       {{"BRASSVANE_TEST_HTTPS_LOGIN_PORT", "0"}},
       "mainError: user error (BRASSVANE_TEST_HTTPS_LOGIN_PORT must be a whole number from 1 to "
       "65535, not \"0\")"},
      {"key descriptor not a number",
       {{"BRASSVANE_TEST_SHUTDOWN_KEY_FD", "three"}},
       "mainError: user error (BRASSVANE_TEST_SHUTDOWN_KEY_FD must be a whole number from 3 to "
       "2147483647, not \"three\")"},
      {"key descriptor not open",
       {{"BRASSVANE_TEST_SHUTDOWN_KEY_FD", "99"}},
       "mainError: user error (BRASSVANE_TEST_SHUTDOWN_KEY_FD must be the descriptor of an "
       "inherited pipe, but 99 is not open)"},
      {"key descriptor a regular file",
       {},
       "mainError: user error (BRASSVANE_TEST_SHUTDOWN_KEY_FD must be the descriptor of an "
       "inherited pipe, but 3 is not a pipe)",
       nullptr, true, true},
      {"proxy port not a number",
       {{"BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:http"}},
       "mainError: user error (BRASSVANE_USE_PROXY_SERVER must be a host or host:port with a port "
       "from 1 to 65535, not \"127.0.0.1:http\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    if (row.prepare) row.prepare(dir);
    auto env = baseEnv(dir);
    for (const auto& [name, value] : row.env) env[name] = value;
    Program second(dir.path(), env, row.key_on_file ? dir.path() / "key" : "");
    EXPECT_EQ(second.waitExit(), 1) << second.output();
    const std::string& out = second.output();
    EXPECT_TRUE(out.ends_with(row.failure + "\nDone! (main finished)\n")) << out;
    if (row.text_logs_open) {
      for (const char* log :
           {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.path() / log)) << log;
      }
    }
  }
  // The first instance still serves.
  first.waitForLine("Failed to update data files: user error (the remote address setting "
                    "BRASSVANE_DATA_MIRROR_URL is not set)");
  std::string alive;
  EXPECT_TRUE(eventually([&] {
    alive = roundTrip(port, getRequest("/brassvane-test"));
    return alive.find(" 503 ") == std::string::npos;
  }));
  EXPECT_EQ(alive, plainAnswer(200, "Brassvane is alive."));
  first.signal(SIGINT);
  EXPECT_EQ(first.waitExit(), 0);
}

// The page scripts pass every page through unchanged.
void writePassThroughScripts(const TempDir& dir) {
  writeFixtureScript(dir);
  std::ofstream(dir.path() / "scripts" / "printer.lua")
      << "return function(request) return request.text end\n";
}

// Values that the settings' own readers take start the program, which then
// serves with them: the port read as a stored number is read back, a scheme in
// any case (TLS for "HTTPS:"), a proxy whose port is left empty.
TEST(ProgramTest, ValuesTheSettingsReadersTakeStartAndServe) {
  TempDir trust;
  TestPki pki;
  pki.writeCaFile(trust.file("ca.pem"));
  FakeServer game(FakeServer::Options{},
                  [](const FakeRequest&) { return FakeReply::htmlPage("<html><body>plain</body></html>"); });
  FakeServer::Options tls;
  tls.tls = pki.serverContext();
  FakeServer tls_game(
      tls, [](const FakeRequest&) { return FakeReply::htmlPage("<html><body>over TLS</body></html>"); });
  const std::string port = std::to_string(freeLoopbackPort());
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;  // Over baseEnv.
    std::string listening;                   // The port it must listen on, or empty.
    std::string page;                        // The answer to /game.php, or empty.
  };
  const std::vector<Row> rows = {
      {"port after white space", {{"BRASSVANE_PORT", " \t" + port}}, port, ""},
      {"port with a final line feed", {{"BRASSVANE_PORT", port + "\n"}}, port, ""},
      {"plain server in capitals",
       {{"BRASSVANE_SERVER", "HTTP://127.0.0.1:" + std::to_string(game.port()) + "/"}},
       "",
       "<html><body>plain</body></html>"},
      {"TLS server in capitals",
       {{"BRASSVANE_SERVER", "HTTPS://localhost:" + std::to_string(tls_game.port()) + "/"}},
       "",
       "<html><body>over TLS</body></html>"},
      {"proxy with an empty port", {{"BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:"}}, "", ""},
      // The connections take the host and port of the authority alone.
      {"proxy with user info",
       {{"BRASSVANE_USE_PROXY_SERVER", "user@127.0.0.1:" + std::to_string(game.port())}},
       "",
       "<html><body>plain</body></html>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    writePassThroughScripts(dir);
    auto env = baseEnv(dir);
    env["SSL_CERT_FILE"] = trust.file("ca.pem");
    for (const auto& [name, value] : row.env) env[name] = value;
    Program program(dir.path(), env);
    const int listening = program.listeningPort();
    EXPECT_GT(listening, 0) << program.output();
    if (listening <= 0) continue;
    if (!row.listening.empty()) {
      EXPECT_EQ(std::to_string(listening), row.listening);
    }
    std::string alive;
    EXPECT_TRUE(eventually([&] {
      alive = roundTrip(listening, getRequest("/brassvane-test"));
      return alive.find(" 503 ") == std::string::npos;
    })) << program.output();
    EXPECT_EQ(alive, plainAnswer(200, "Brassvane is alive."));
    if (!row.page.empty()) {
      EXPECT_EQ(server::pipeline_testing::browserRequest(listening, "GET", "/game.php").body,
                row.page)
          << program.output();
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.output();
  }
}

// A game redirect is followed only to an http: or https: address, whatever the
// case of its scheme, from the session's connection and from a redirect that
// left it alike; any other fails the page with its Location named, and nothing
// is requested there.
TEST(ProgramTest, GameRedirectsAreFollowedOnlyToHttpAndHttpsAddresses) {
  TempDir dir;
  writePassThroughScripts(dir);
  TestPki pki;
  pki.writeCaFile(dir.file("ca.pem"));
  FakeServer::Options tls;
  tls.tls = pki.serverContext();
  FakeServer tls_game(
      tls, [](const FakeRequest&) { return FakeReply::htmlPage("<html><body>over TLS</body></html>"); });
  // Path -> Location; "%" stands for the game's own port.
  const std::map<std::string, std::string> locations = {
      {"/tls.php", "HTTPS://localhost:" + std::to_string(tls_game.port()) + "/secure.php"},
      {"/ftp.php", "ftp://127.0.0.1:%/gone.php"},
      {"/away.php", "Http://127.0.0.1:%/hop.php"},
      {"/hop.php", "FTP://127.0.0.1:%/gone.php"},
  };
  std::atomic<int> game_port{0};
  auto location = [&](const std::string& path) {
    std::string text = locations.at(path);
    if (size_t mark = text.find('%'); mark != std::string::npos) {
      text.replace(mark, 1, std::to_string(game_port.load()));
    }
    return text;
  };
  FakeServer game(FakeServer::Options{}, [&](const FakeRequest& request) {
    const std::string line = request.requestLine();
    for (const auto& [path, _] : locations) {
      if (line.ends_with(path + " HTTP/1.1")) {
        return FakeReply("HTTP/1.1 302 Found\r\nLocation: " + location(path) +
                         "\r\nContent-Length: 0\r\n\r\n");
      }
    }
    return FakeReply::htmlPage("<html><body>" + line + "</body></html>");
  });
  game_port = game.port();
  auto env = baseEnv(dir);
  env["BRASSVANE_SERVER"] = game.url("/");
  env["SSL_CERT_FILE"] = dir.file("ca.pem");
  Program program(dir.path(), env);
  const int port = program.servingPort();
  ASSERT_GT(port, 0) << program.output();

  struct Row {
    const char* path;
    std::string page;     // The answer, or empty when the page fails.
    std::string refused;  // The Location that its failure names.
  };
  const Row rows[] = {
      {"/tls.php", "<html><body>over TLS</body></html>", ""},
      {"/ftp.php", "", location("/ftp.php")},
      {"/away.php", "", location("/hop.php")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string body = server::pipeline_testing::browserRequest(port, "GET", row.path).body;
    if (!row.page.empty()) {
      EXPECT_EQ(body, row.page) << program.output();
    } else {
      EXPECT_NE(body.find("Unsupported redirect location from server (only http: and https: are "
                          "followed): " +
                          row.refused),
                std::string::npos)
          << body;
    }
  }
  for (const FakeRequest& request : game.requests()) {
    EXPECT_EQ(request.requestLine().find("/gone.php"), std::string::npos);
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(), 0) << program.output();
}

// A run-log compression killed (-9) at several points of the pass, then the
// program started again and the character logged in once more: each log ends
// as its checked copy alone.
TEST(ProgramTest, ACompressionKilledAtAnyPointIsFinishedAtTheNextLogin) {
  namespace fs = std::filesystem;
  using server::pipeline_testing::FakeGame;
  using server::pipeline_testing::browserRequest;
  FakeGame game;  // The character has played 3 ascensions: logs 1 and 2 are old.
  game.setOverride([](const FakeRequest& r) -> std::optional<FakeReply> {
    const std::string line = r.requestLine();
    if (line.rfind("POST ", 0) != 0 || line.find("/login.php") == std::string::npos) {
      return std::nullopt;
    }
    return FakeReply("HTTP/1.1 302 Found\r\nSet-Cookie: PHPSESSID=n3wsess0; path=/\r\n"
                     "Location: /game.php\r\nContent-Length: 0\r\n\r\n");
  });
  // Bytes that do not compress away: a copy of many pieces.
  std::string logs[2];
  std::mt19937 rng(33);
  for (std::string& log : logs) {
    while (log.size() < 8 * 16376) log.push_back(static_cast<char>(rng()));
  }
  auto login = [&](Program& program) {
    int port = program.servingPort();
    ASSERT_GT(port, 0) << program.output();
    EXPECT_EQ(browserRequest(port, "POST", "/login.php", "loginname=Tester&password=&response=x")
                  .status,
              302)
        << program.output();
  };

  struct Point {
    const char* what;
    std::function<bool(const fs::path& raw, Program& program)> reached;
  };
  auto plain = [](const fs::path& raw, int n) { return raw / runLogFileName(FakeGame::kName, n); };
  auto packed = [&](const fs::path& raw, int n) { return plain(raw, n).string() + ".bz2"; };
  auto unfinished = [&](const fs::path& raw, int n) { return packed(raw, n) + ".tmp"; };
  // A point passed before it was seen for the first log is seen for the second.
  const Point points[] = {
      {"an unfinished copy is made",
       [&](const fs::path& raw, Program&) {
         return fs::exists(unfinished(raw, 1)) || fs::exists(unfinished(raw, 2));
       }},
      {"an unfinished copy has grown",
       [&](const fs::path& raw, Program&) {
         for (int n = 1; n <= 2; ++n) {
           std::error_code missing;
           if (fs::file_size(unfinished(raw, n), missing) >= 3 * 16376 && !missing) return true;
         }
         return false;
       }},
      {"a copy is being checked",
       [&](const fs::path& raw, Program& program) {
         return program.output().find("compressed " + plain(raw, 1).string() + "\n") !=
                std::string::npos;
       }},
      {"a copy has its final name",
       [&](const fs::path& raw, Program&) { return fs::exists(packed(raw, 1)); }},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.what);
    TempDir dir;
    writeFixtureScript(dir);
    const fs::path raw = dir.path() / "base" / "logs" / "raw";
    fs::create_directories(raw);
    for (int n = 1; n <= 2; ++n) std::ofstream(plain(raw, n), std::ios::binary) << logs[n - 1];
    auto env = baseEnv(dir);
    env["BRASSVANE_SERVER"] = game.url();
    env["BRASSVANE_COMPRESSION_PAUSE_MS"] = "60";
    {
      Program program(dir.path(), env);
      login(program);
      ASSERT_TRUE(brassvane::testing::eventually(
          [&] {
            program.output();
            return point.reached(raw, program);
          },
          std::chrono::seconds(30)))
          << program.output();
      program.signal(SIGKILL);
      EXPECT_EQ(program.waitExit(), 128 + SIGKILL);
    }
    env["BRASSVANE_COMPRESSION_PAUSE_MS"] = "0";
    Program again(dir.path(), env);
    login(again);
    const bool done = brassvane::testing::eventually(
        [&] {
          again.output();
          return !fs::exists(plain(raw, 1)) && !fs::exists(plain(raw, 2)) &&
                 fs::exists(packed(raw, 2));
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(done) << again.output();
    for (int n = 1; n <= 2; ++n) {
      std::ifstream in(packed(raw, n), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string out(logs[n - 1].size() + 1, '\0');
      unsigned int size = static_cast<unsigned int>(out.size());
      ASSERT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &size, data.data(),
                                           static_cast<unsigned int>(data.size()), 0, 0),
                BZ_OK);
      out.resize(size);
      EXPECT_TRUE(out == logs[n - 1]) << "log " << n;
    }
    for (const auto& entry : fs::directory_iterator(raw)) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
    for (const char* difference : {"does not read back as", "different from the original"}) {
      EXPECT_EQ(again.output().find(difference), std::string::npos) << again.output();
    }
  }
}

// A folder that exists but cannot be written is found at start-up too, not at
// the first save. Root writes everywhere, so this holds only for other users.
TEST(ProgramTest, ADirectoryThatCannotBeWrittenEndsTheStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "base" / "state");
  std::filesystem::create_directories(dir.path() / "base" / "logs");
  std::filesystem::permissions(dir.path() / "base" / "logs", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_exec);
  Program program(dir.path(), baseEnv(dir));
  EXPECT_EQ(program.waitExit(), 1);
  EXPECT_NE(program.output().find("mainError: user error (BRASSVANE_DIRECTORY must be a folder in "
                                  "which the state/ and logs/ folders can be made and written; "
                                  "openFile: " +
                                  dir.file("base") + "/logs/brassvane-write-check-"),
            std::string::npos)
      << program.output();
  std::filesystem::permissions(dir.path() / "base" / "logs", std::filesystem::perms::owner_all);
}

// Scripts that never end do not hold up SIGTERM: the stop ends them, their
// failure is reported as a script's, and the program exits as after any
// interrupt. Each script marks that it runs, so that the signal comes while it
// loops.
TEST(ProgramTest, SigtermEndsScriptsThatLoopForEver) {
  struct Row {
    const char* path;
    const char* report;  // The start of the failure's line.
  };
  const Row rows[] = {
      {"/game.php", "Error processing page[/game.php]: error running code (scripts/process-page.lua):"},
      {"/newchatmessages.php", "chat error: error running code (scripts/chat.lua):"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "scripts");
    for (const char* script : {"process-page.lua", "chat.lua"}) {
      std::ofstream(dir.path() / "scripts" / script)
          << "return function(request) io.open('looping', 'w'):close() while true do end end\n";
    }
    const std::string page = "<html><body>A page.</body></html>";
    FakeServer game(FakeServer::Options{},
                    [&](const FakeRequest&) { return FakeReply::htmlPage(page); });
    auto env = baseEnv(dir);
    env["BRASSVANE_SERVER"] = game.url("/");
    Program program(dir.path(), env);
    int port = program.servingPort();
    ASSERT_GT(port, 0) << program.output();
    RawClient browser(port);
    browser.send(getRequest(row.path));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "looping"); }))
        << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitWithin(std::chrono::seconds(10)), 0) << program.output();
    const std::string& out = program.output();
    const size_t report = out.find(row.report);
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_NE(out.find("Brassvane is shutting down.", report), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(kInterruptEnding)) << out;
  }
}

// A reply that a game server which accepts and never answers gives: nothing,
// until the fake server is stopped.
FakeReply never() {
  FakeReply reply;
  reply.delay = std::chrono::minutes(10);
  reply.close = true;
  return reply;
}

// The requested paths of the character's page-load rows, sorted (each page's
// row is queued by a thread of its own).
std::vector<std::string> loggedPaths(const std::filesystem::path& run_log) {
  std::vector<std::string> paths;
  if (!std::filesystem::exists(run_log)) return paths;
  Database db(run_log.string());
  for (const DbRow& row :
       runDbQuery(db, "SELECT requestedurl FROM pageloads ORDER BY rowid;", {})) {
    paths.push_back(row.at(0).value().value_or("<NULL>"));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A stop never waits for the game. SIGTERM while pages and their status
// fetches wait on a game server that has stopped answering ends the program
// within moments: every page still waiting fails as a network failure, its
// browser gets that failure, and the rows of the pages answered before are all
// in the run log.
TEST(ProgramTest, SigtermCutsThePagesThatWaitForASilentGame) {
  namespace fs = std::filesystem;
  using server::pipeline_testing::FakeGame;
  using server::pipeline_testing::browserRequest;
  struct Row {
    const char* what;
    int answered;  // Pages the game answers before it falls silent.
  };
  const Row rows[] = {{"silent from the start", 0}, {"silent after three pages", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<bool> silent{row.answered == 0};
    std::atomic<int> held{0};
    FakeGame game;
    game.setOverride([&](const FakeRequest&) -> std::optional<FakeReply> {
      if (!silent.load()) return std::nullopt;
      ++held;
      return never();
    });
    TempDir dir;
    writeFixtureScript(dir);
    // A logged-in character's pages go through these scripts too.
    std::ofstream(dir.path() / "scripts" / "intercept.lua")
        << "return function(t)\n"
           "  local page, url = submit_page(t.request_type, t.requestpath)\n"
           "  if not url:match('^%a[%w+.-]*:') then url = 'brassvane:' .. url end\n"
           "  return page, url\n"
           "end\n";
    for (const char* script : {"automate.lua", "printer.lua"}) {
      std::ofstream(dir.path() / "scripts" / script) << "return function(t) return t.text end\n";
    }
    auto env = baseEnv(dir);
    env["BRASSVANE_SERVER"] = game.url();
    Program program(dir.path(), env);
    int port = program.servingPort();
    ASSERT_GT(port, 0) << program.output();
    std::vector<std::string> answered;
    for (int i = 0; i < row.answered; ++i) {
      answered.push_back("/page" + std::to_string(i) + ".php");
      ASSERT_EQ(browserRequest(port, "GET", answered.back()).status, 200) << program.output();
    }
    silent = true;
    std::vector<std::unique_ptr<RawClient>> browsers;
    for (int i = 0; i < 3; ++i) {
      browsers.push_back(std::make_unique<RawClient>(port));
      browsers.back()->send(getRequest("/held" + std::to_string(i) + ".php",
                                       "Cookie: PHPSESSID=abc123def\r\n"));
    }
    // Connections are taken in turn: once this one is answered, those above
    // have all been taken.
    EXPECT_EQ(roundTrip(port, getRequest("/brassvane-test")),
              plainAnswer(200, "Brassvane is alive."));
    // The page worker has taken a held page (its retrieval line is written as
    // it does) and waits on the silent game, for that page or for the status
    // before it.
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(dir.path() / "files-downloaded.txt");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return held.load() > 0 && text.find("proxy:/held") != std::string::npos;
    })) << program.output();
    program.signal(SIGTERM);
    // Without the cut each waiting request would end only at its 120 s limit.
    EXPECT_EQ(program.exitWithin(std::chrono::seconds(20)), 0) << program.output();
    // The first page's failure is shown on the page, the others' in the 500 answer.
    for (auto& browser : browsers) {
      const std::string answer = browser->readAll();
      EXPECT_NE(answer.find("Brassvane is shutting down."), std::string::npos)
          << answer << "\n" << program.output();
    }
    const std::string& out = program.output();
    // The page that the worker had taken fails as a network failure does.
    int reported = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/held" + std::to_string(i) + ".php";
      reported += out.find("Exception while processing page[" + path +
                           "]: Network connection error while loading " + path +
                           " (exception: Brassvane is shutting down.)\n") != std::string::npos;
    }
    EXPECT_EQ(reported, 1) << out;
    EXPECT_TRUE(out.ends_with(kInterruptEnding)) << out;
    const fs::path run_log =
        dir.path() / "base" / "logs" / "raw" / runLogFileName(FakeGame::kName, 4);
    EXPECT_EQ(loggedPaths(run_log), answered);
  }
}

// SIGINT while a data-file download waits on a source that never answers: the
// download fails as any failed update does, and the program ends at once.
TEST(ProgramTest, SigintCutsAStalledDataFileDownload) {
  TempDir dir;
  FakeServer sources;  // Holds every request: no reply is ever given.
  auto env = baseEnv(dir);
  env["BRASSVANE_DATA_SOURCE_URL"] = sources.url("/");
  env["BRASSVANE_DATA_MIRROR_URL"] = sources.url("/");
  Program program(dir.path(), env);
  ASSERT_GT(program.listeningPort(), 0) << program.output();
  sources.waitForRequests(1);
  program.signal(SIGINT);
  // Without the cut the source and then the mirror would each take 120 s.
  EXPECT_EQ(program.exitWithin(std::chrono::seconds(20)), 0) << program.output();
  const std::string& out = program.output();
  EXPECT_NE(out.find("\nFailed to update data files: Brassvane is shutting down.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(kInterruptEnding)) << out;
}

// SIGTERM while chat requests wait on a slow game: one chat the game would
// answer after a minute, or several it answers one after another.
TEST(ProgramTest, SigtermCutsTheChatsThatWaitForASlowGame) {
  using server::pipeline_testing::FakeGame;
  struct Row {
    const char* what;
    int chats;
    std::chrono::milliseconds each;  // The game's time for each chat.
  };
  const Row rows[] = {{"one chat of a minute", 1, std::chrono::seconds(60)},
                      {"eight chats of 5 s each", 8, std::chrono::seconds(5)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeGame game;
    game.setOverride([&](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.requestLine().find("/newchatmessages.php") == std::string::npos) return std::nullopt;
      FakeReply slow("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n\r\n{}");
      slow.delay = row.each;
      return slow;
    });
    TempDir dir;
    writeFixtureScript(dir);
    auto env = baseEnv(dir);
    env["BRASSVANE_SERVER"] = game.url();
    Program program(dir.path(), env);
    int port = program.servingPort();
    ASSERT_GT(port, 0) << program.output();
    std::vector<std::unique_ptr<RawClient>> browsers;
    for (int i = 0; i < row.chats; ++i) {
      browsers.push_back(std::make_unique<RawClient>(port));
      browsers.back()->send(getRequest("/newchatmessages.php?lasttime=" + std::to_string(i),
                                       "Cookie: PHPSESSID=abc123def\r\n"));
    }
    // Connections are taken in turn: once this one is answered, those above
    // have all been taken.
    EXPECT_EQ(roundTrip(port, getRequest("/brassvane-test")),
              plainAnswer(200, "Brassvane is alive."));
    ASSERT_TRUE(eventually([&] {
      for (const FakeRequest& r : game.requests()) {
        if (r.requestLine().find("/newchatmessages.php") != std::string::npos) return true;
      }
      return false;
    })) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitWithin(std::chrono::seconds(20)), 0) << program.output();
    for (auto& browser : browsers) {
      const std::string answer = browser->readAll();
      EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("Brassvane is shutting down."), std::string::npos) << answer;
    }
  }
}

}  // namespace
}  // namespace brassvane::testing
