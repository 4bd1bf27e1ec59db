// The login flow through the running program: the browser posts the game's login
// form to the proxy, which posts it to a fake game server (plain) or to a local
// TLS fake (the TLS login), and answers with the game's cookies and one
// "Location"; the new character's status and state are read with the new cookie
// and its earlier run logs are compressed.
#include <bzlib.h>
#include <strings.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/character_file_name.h"
#include "core/database.h"
#include "core/platform.h"
#include "core/query_params.h"
#include "state/state_tables.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/headless_chromium.h"
#include "support/marking_scripts.h"
#include "support/pipeline_harness.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/working_directory.h"

namespace brassvane::server::pipeline_testing {
namespace {

namespace fs = std::filesystem;
using brassvane::testing::FakeReply;
using brassvane::testing::FakeRequest;
using brassvane::testing::FakeServer;
using brassvane::testing::ScopedEnv;
using brassvane::testing::TempDir;
using brassvane::testing::TestPki;

constexpr const char* kPassword = "hunt3r2pass";
constexpr const char* kNewSession = "n3wsess0";  // The PHPSESSID the login gives.
constexpr const char* kSetCookie1 = "PHPSESSID=n3wsess0; path=/";
constexpr const char* kSetCookie2 = "appserver=s3rverx9";
constexpr const char* kNewName = "Newbie";
// Virtual time for a page in the browser: its scripts run at once, and the
// network waits of its post and redirect do not count.
constexpr std::chrono::milliseconds kBrowserBudget{5000};

// Matches a whole line: the newline put in front lets the first line match, and the line has to
// end in a newline. "new_cookie: Nothing" is not found inside "xnew_cookie: Nothing\n".
bool hasLine(const std::string& console, const std::string& line) {
  return contains("\n" + console, "\n" + line + "\n");
}

// The length line is appended straight after the headers, so a non-empty header text must end in
// "\r\n". The length is counted in bytes from the body.
std::string reply(int code, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pathOf(const FakeRequest& request) {
  std::string line = request.requestLine();
  std::string target = line.substr(line.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  if (target.rfind("http", 0) == 0) target = target.substr(target.find('/', 8));
  return target.substr(0, target.find('?'));
}

// The match is case-sensitive and the first such header wins; an empty result stands for a request
// without a cookie.
std::string cookieOf(const FakeRequest& request) {
  for (const std::string& line : request.headerLines()) {
    if (line.rfind("Cookie: ", 0) == 0) return line.substr(8);
  }
  return "";
}

// Keeps repeated headers in their order, so comparing the result with a one-element vector checks
// the value and also that the header came once.
std::vector<std::string> headerValues(const HttpAnswer& answer, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : answer.headers) {
    if (n == name) values.push_back(v);
  }
  return values;
}

// A missing file reads as empty text, so a check that something is absent from a log also holds
// when that log was not created.
std::string fileText(const fs::path& path) { return readFileIfExists(path).value_or(""); }

constexpr const char* kForeignOrigin = "http://evil.example";

// The headers of a browser's form post, with "Origin" when it is given.
HeaderPairs formPost(const std::string& origin = "") {
  HeaderPairs headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  return headers;
}

// The login server's part: what "/login.php" answers, and the status of the new
// character for requests that carry the new cookie.
enum class NewStatus { kGood, kLoggedOut, kNameNotText, kCutOff };

struct LoginScript {
  std::string loginReply;
  std::string loginPage;  // The game's login page, for a GET of "/login.php".

  NewStatus newStatus = NewStatus::kGood;
  std::string ascensions = "3";
};

// The proxy in front of the plain fake game and a TLS fake for the TLS login,
// reached as "localhost" so that the test certificate's name matches.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    pki_.writeCaFile(ca_dir_.file("ca.pem"));
    game_.setOverride([this](const FakeRequest& r) -> std::optional<FakeReply> {
      if (pathOf(r) == "/login.php" && r.requestLine().rfind("POST", 0) == 0) return answer(r);
      if (pathOf(r) == "/login.php" && !script_.loginPage.empty()) {
        return FakeReply(reply(200, "Content-Type: text/html\r\n", script_.loginPage));
      }
      if (pathOf(r) == "/api.php" && contains(cookieOf(r), kNewSession)) return newStatus();
      return std::nullopt;
    });
    proxy_.writeScript("process-page.lua", "return function(t) return t.text .. '<!--processed-->' end\n");
    proxy_.writeScript("printer.lua", "return function(t) return t.text .. '<!--printed-->' end\n");
    proxy_.writeScript("automate.lua", "return function(t) return t.text .. '<!--automated-->' end\n");
    proxy_.writeScript("intercept.lua",
                       "return function(t)\n"
                       "  local page, url = submit_page(t.request_type, t.requestpath)\n"
                       "  return page, url\n"
                       "end\n");
  }

  // Both fakes answer through this, so the two transports give the same reply and differ just in
  // whose request list grows.
  FakeReply answer(const FakeRequest&) { return FakeReply(script_.loginReply); }

  FakeReply newStatus() {
    const std::string name =
        script_.newStatus == NewStatus::kNameNotText ? "17" : std::string("\"") + kNewName + "\"";
    const std::string json = "{\"status\":{\"name\":" + name +
                             ",\"pwd\":\"beefbeef\",\"ascensions\":\"" + script_.ascensions +
                             "\",\"daysthisrun\":"
                             "\"1\",\"turnsplayed\":\"" + std::to_string(++turns_) +
                             "\"},\"inventory\":{}}";
    switch (script_.newStatus) {
      case NewStatus::kLoggedOut:
        return FakeReply(reply(302, "Location: /login.php\r\n", ""));
      case NewStatus::kCutOff: {
        // Announces the whole status and sends half of it.
        FakeReply cut(reply(200, "Content-Type: application/json\r\n", json));
        cut.bytes.resize(cut.bytes.size() - json.size() / 2);
        cut.close = true;
        return cut;
      }
      default:
        return FakeReply(reply(200, "Content-Type: application/json\r\n", json));
    }
  }

  // Posts the form with the browser's old cookie; the answer and the console.
  std::pair<HttpAnswer, std::string> login(const std::string& body) {
    // The console text is taken as soon as the answer is back; lines printed later by background
    // work are not in it.
    testing::CapturedStdout out;
    HttpAnswer answer = browserRequest(proxy_.port(), "POST", "/login.php", body);
    return {answer, out.text()};
  }

  // Counts by path, whatever the method. The request lists grow through a test, so callers compare
  // the counts before and after a login.
  size_t loginPosts(const std::vector<FakeRequest>& requests) {
    size_t n = 0;
    for (const FakeRequest& r : requests) n += pathOf(r) == "/login.php";
    return n;
  }

  // Another site's post of `form` to each target is refused, and neither game
  // server hears of any of them.
  void expectRefusedFromAnotherSite(const std::vector<std::string>& targets,
                                    const std::string& form) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      HttpAnswer refused =
          browserRequestWith(proxy_.port(), "POST", target, formPost(kForeignOrigin), form);
      EXPECT_EQ(refused.status, 403);
      EXPECT_TRUE(contains(refused.body, "other sites")) << refused.body;
    }
    EXPECT_TRUE(game_.requests().empty());
    EXPECT_TRUE(tls_->requests().empty());
  }

  TestPki pki_;
  TempDir ca_dir_;
  ScopedEnv trust_{"SSL_CERT_FILE", ca_dir_.file("ca.pem").c_str()};
  LoginScript script_;
  std::atomic<int> turns_{0};
  FakeGame game_;
  // Declared after pki_ and script_, which its context and handler use: members are destroyed in
  // reverse order, so the server goes before them.
  std::unique_ptr<FakeServer> tls_ = std::make_unique<FakeServer>(
      FakeServer::Options{pki_.serverContext()},
      [this](const FakeRequest& r) { return answer(r); });
  // Comes after both fakes, so it is destroyed before the servers it talks to.
  Proxy proxy_{game_};
  ScopedEnv server_{"BRASSVANE_SERVER",
                    ("http://localhost:" + std::to_string(game_.port()) + "/").c_str()};
  // The port is known once tls_ is running, so this has to stay below it.
  ScopedEnv tls_port_{"BRASSVANE_TEST_HTTPS_LOGIN_PORT", std::to_string(tls_->port()).c_str()};
  ScopedEnv pause_{"BRASSVANE_COMPRESSION_PAUSE_MS", "0"};
};

TEST_F(LoginTest, ThePasswordFieldChoosesTheTransportAndTheAnswerCarriesOneLocation) {
  struct Row {
    const char* body;
    bool plain;
  };
  // The first password field decides. Present but empty means plain, even when a filled one
  // follows as in the last row; filled, or missing altogether as in the second row, means TLS.
  const Row rows[] = {
      {"loginname=Newbie&password=&response=ch4ll", true},
      {"loginname=Newbie&secure=1", false},
      {"loginname=Newbie&password=hunt3r2pass", false},
      {"loginname=Newbie&password=&password=hunt3r2pass", true},
  };
  // Plain: the 302 is followed to the game page; TLS: no redirect is followed and
  // the reply's own "Location" is not kept.
  script_.loginReply =
      reply(302, std::string("Set-Cookie: ") + kSetCookie1 + "\r\nSet-Cookie: " + kSetCookie2 +
                     "\r\nLocation: /game.php\r\n",
            "moved");
  proxy_.start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const size_t plain_before = loginPosts(game_.requests());
    const size_t tls_before = loginPosts(tls_->requests());
    auto [answer, console] = login(row.body);

    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(headerValues(answer, "Set-Cookie"),
              (std::vector<std::string>{kSetCookie1, kSetCookie2}));
    // The missing slash tells the proxy's own "game.php" from the reply's "/game.php".
    EXPECT_EQ(headerValues(answer, "Location"), std::vector<std::string>{"game.php"});
    EXPECT_EQ(headerValues(answer, "Content-Type"),
              std::vector<std::string>{"text/html; charset=UTF-8"});
    EXPECT_TRUE(hasLine(console, row.plain ? "Logging in..." : "Logging in over https..."))
        << console;
    // Exactly one fake may receive the form, so a login sent over both transports fails here.
    EXPECT_EQ(loginPosts(game_.requests()) - plain_before, row.plain ? 1u : 0u);
    EXPECT_EQ(loginPosts(tls_->requests()) - tls_before, row.plain ? 0u : 1u);
    EXPECT_TRUE(hasLine(console, "Logging in as Newbie (ascension 4)")) << console;
    EXPECT_TRUE(hasLine(console, "  loaded settings: nothing")) << console;
    EXPECT_FALSE(contains(console, kPassword)) << console;
    EXPECT_FALSE(contains(console, kNewSession)) << console;
    EXPECT_FALSE(contains(console, "s3rverx9")) << console;
  }
  // The TLS login posted the whole form unchanged, without the browser's cookie.
  std::vector<FakeRequest> tls = tls_->requests();
  // Two of the four rows use TLS, the second and the third, so index 1 below is the row with the
  // filled password. The assertion guards that index.
  ASSERT_EQ(tls.size(), 2u);
  EXPECT_EQ(tls[1].body, "loginname=Newbie&password=hunt3r2pass");
  EXPECT_EQ(cookieOf(tls[1]), "");
}

TEST_F(LoginTest, TheReplysOwnLocationIsTheOnlyOne) {
  // With status 200 there is no redirect to follow, so the reply's "Location" is still there when
  // the proxy builds its 302, and no second one may be added.
  script_.loginReply = reply(
      200, std::string("Set-Cookie: ") + kSetCookie1 + "\r\nLocation: /main.php?welcome=1\r\n",
      "welcome");
  proxy_.start();
  auto [answer, console] = login("loginname=Newbie&password=&response=x");
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(headerValues(answer, "Location"), std::vector<std::string>{"/main.php?welcome=1"});
  EXPECT_EQ(answer.body, "welcome");
}

TEST_F(LoginTest, NoCookieAnswersTheReplyPageAsAGamePage) {
  // Without a "Set-Cookie" the login counts as failed, and the status stays 200 although the reply
  // has a "Location".
  script_.loginReply = reply(200, "Location: /elsewhere.php\r\n", "<html>bad password</html>");
  proxy_.start();
  auto [answer, console] = login("loginname=Newbie&password=&response=x");
  EXPECT_EQ(answer.status, 200);
  // The printer's mark stands alone: neither the page-processing nor the automation script has run
  // on this page.
  EXPECT_EQ(answer.body, "<html>bad password</html><!--printed-->");
  EXPECT_EQ(headerValues(answer, "Location"), std::vector<std::string>{"/elsewhere.php"});
  EXPECT_TRUE(hasLine(console, "new_cookie: Nothing")) << console;
  EXPECT_TRUE(hasLine(console, "Error: No cookie from logging in!")) << console;
  EXPECT_FALSE(contains(console, "Logging in as")) << console;
}

TEST_F(LoginTest, AFailureAfterTheCookieStillSendsTheBrowserOnWithOneLocation) {
  struct Row {
    const char* name;
    NewStatus status;
    std::string ownLocation;  // The login reply's own "Location", if any.
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"logged out again", NewStatus::kLoggedOut, "", "game.php"},
      {"a name that is not a string", NewStatus::kNameNotText, "", "game.php"},
      {"a cut-off status answer", NewStatus::kCutOff, "", "game.php"},
      {"the game's own Location", NewStatus::kNameNotText, "/main.php?x=1", "/main.php?x=1"},
  };
  proxy_.start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_.newStatus = row.status;
    const std::string own = row.ownLocation.empty() ? "" : "Location: " + row.ownLocation + "\r\n";
    script_.loginReply =
        reply(200, std::string("Set-Cookie: ") + kSetCookie1 + "\r\n" + own, "hello");
    auto [answer, console] = login("loginname=Newbie&password=&response=x");
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(headerValues(answer, "Set-Cookie"), std::vector<std::string>{kSetCookie1});
    EXPECT_EQ(headerValues(answer, "Location"), std::vector<std::string>{row.expected});
    EXPECT_EQ(answer.body, "hello");
    const size_t getting = console.find("login.php getting state\n");
    const size_t failed = console.find(
        "Error: Failed to read state. This can happen if you try to log in for the first time in "
        "a day while in combat, in a choice adventure or in valhalla.\n");
    ASSERT_NE(getting, std::string::npos) << console;
    ASSERT_NE(failed, std::string::npos) << console;
    EXPECT_LT(getting, failed);
    // After it, though a line of another thread (the data-file check that
    // starts after every answer) may come between the two.
    EXPECT_NE(console.find("\nLogin error: ", failed), std::string::npos) << console;
    EXPECT_FALSE(contains(console, "login.php redirect")) << console;
  }
}

TEST_F(LoginTest, TheNewCharacterIsServedNextAndItsEarlierLogsAreCompressed) {
  // Earlier logs of the new character, and a state variable of its own.
  fs::create_directories("logs/raw");
  // One long, repetitive log of 40009 bytes and one of 9 bytes. Run 2 is left out, so a gap in the
  // numbers must not stop the compression.
  const std::string log1 = std::string(40000, 'a') + "first run";
  const std::string log3 = "third run";
  std::ofstream("logs/raw/" + runLogFileName(kNewName, 1), std::ios::binary) << log1;
  std::ofstream("logs/raw/" + runLogFileName(kNewName, 3), std::ios::binary) << log3;
  fs::create_directories("state");
  {
    // The inner block closes the database before the proxy starts.
    Database db("state/" + stateDatabaseFileName(kNewName));
    state::writeStateRow(db, "character", "greeting", "hello");
  }
  script_.loginReply =
      reply(302, std::string("Set-Cookie: ") + kSetCookie1 + "\r\nLocation: /game.php\r\n", "");
  proxy_.start();
  // The old character's status fills the session's status slot first. A row
  // goes to the log of the status its session last read when the row is
  // queued, so the login waits until this page's row is in the old
  // character's log.
  EXPECT_EQ(browserRequest(proxy_.port(), "GET", "/main.php").status, 200);
  EXPECT_EQ(proxy_.waitForRows(1).size(), 1u);  // The old character's run log.

  testing::CapturedStdout capture;
  // Not sent through login(), since the compression goes on after the answer and the capture has
  // to stay open until the proxy has stopped.
  HttpAnswer answer = browserRequest(proxy_.port(), "POST", "/login.php",
                                     "loginname=Newbie&password=&response=x");
  const fs::path raw = "logs/raw";
  const fs::path packed1 = raw / (runLogFileName(kNewName, 1) + ".bz2");
  const fs::path packed3 = raw / (runLogFileName(kNewName, 3) + ".bz2");
  // Waits up to 20 seconds for both originals to disappear. The result is kept and asserted later,
  // so a failure can show the whole console.
  const bool compressed = brassvane::testing::eventually(
      [&] {
        return !fs::exists(raw / runLogFileName(kNewName, 1)) &&
               !fs::exists(raw / runLogFileName(kNewName, 3));
      },
      std::chrono::seconds(20));
  // The next page, with the new cookie, is the new character's, state loaded
  // (automation runs only then).
  HttpAnswer next = browserRequest(proxy_.port(), "GET", "/main.php", "",
                                   std::string(kSetCookie1) + "; " + kSetCookie2);
  // Stopped before the console and the run log are read, so that the row of the last page has been
  // written.
  proxy_.stop();
  const std::string console = capture.text();

  EXPECT_EQ(answer.status, 302);
  ASSERT_TRUE(compressed) << "the logs were not compressed: " << console;
  EXPECT_TRUE(hasLine(console, "Logging in as Newbie (ascension 4)")) << console;
  EXPECT_FALSE(contains(console, "Logging in as Tester")) << console;
  EXPECT_TRUE(contains(console, "compression ok, removing file ")) << console;
  for (const auto& [packed, original] : {std::pair{packed1, log1}, std::pair{packed3, log3}}) {
    std::string data = fileText(packed);
    // One byte more than expected: size goes in as the capacity, 40010 for the first log, and
    // comes back as the real length, 40009. Longer output would show as a difference or as an
    // error code.
    std::string out(original.size() + 1, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &size, data.data(),
                                         static_cast<unsigned int>(data.size()), 0, 0),
              BZ_OK);
    out.resize(size);
    EXPECT_EQ(out, original);
  }
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(contains(next.body, "<!--automated-->")) << next.body;
  {
    Database db("logs/raw/" + runLogFileName(kNewName, 4));
    auto rows = runDbQuery(db, "SELECT requestedurl, parameters FROM pageloads;", {});
    // A single row: neither the login itself nor the old character's earlier page may land in the
    // new character's log.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at(0).value(), std::optional<std::string>("/main.php"));
  }
  // Neither the password's nor the cookie's value is written anywhere.
  for (const char* log : {"files-downloaded.txt", "http-log.txt", "timing-log.txt"}) {
    SCOPED_TRACE(log);
    std::string text = fileText(log);
    EXPECT_FALSE(contains(text, kNewSession)) << text;
  }
  EXPECT_FALSE(contains(console, kNewSession)) << console;
}

TEST_F(LoginTest, NoPasswordReachesALogOrTheConsole) {
  script_.loginReply = reply(200, std::string("Set-Cookie: ") + kSetCookie1 + "\r\n", "in");
  proxy_.start();
  std::string console;
  {
    testing::CapturedStdout out;
    // In the form, and in the query of the address the TLS login posts to.
    EXPECT_EQ(browserRequest(proxy_.port(), "POST", "/login.php",
                             "loginname=Newbie&password=hunt3r2pass").status,
              302);
    EXPECT_EQ(browserRequest(proxy_.port(), "POST", "/login.php?password=hunt3r2pass&x=1",
                             "loginname=Newbie&secure=1").status,
              302);
    console = out.text();
  }
  proxy_.stop();
  EXPECT_TRUE(contains(console, "response: https://localhost:" + std::to_string(tls_->port()) +
                                    "/login.php?password=...&x=1\n"))
      << console;
  EXPECT_FALSE(contains(console, kPassword)) << console;
  EXPECT_FALSE(contains(console, kNewSession)) << console;
  for (const char* log : {"files-downloaded.txt", "http-log.txt", "timing-log.txt", "lua-log.txt"}) {
    SCOPED_TRACE(log);
    std::string text = fileText(log);
    EXPECT_FALSE(contains(text, kPassword)) << text;
    EXPECT_FALSE(contains(text, kNewSession)) << text;
  }
  EXPECT_TRUE(contains(fileText("files-downloaded.txt"), "/login.php"));
}

// A multipart body as curl and browsers write it: CRLF lines, one part per pair.
std::string multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [disposition, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" +
            content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Every body posted to "/login.php" is a login, whatever its type: it reaches the
// TLS login (or, with an empty password, the plain challenge login) with the
// fields as the browser sent them, and the password never travels over plain
// HTTP nor reaches a log.
TEST_F(LoginTest, EveryLoginBodyIsPostedByTheLoginFlowWithItsFields) {
  const std::string browser_boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  struct Row {
    const char* name;
    std::string contentType;  // Empty: no Content-Type.
    std::string body;
    Params fields;  // What the login post carries.
    bool plain;
  };
  const std::vector<Row> rows = {
      {"multipart, quoted boundary, as curl -F writes it", "multipart/form-data; boundary=\"XyZ\"",
       multipart("XyZ", {{"name=\"loginname\"", "Newbie"},
                         {"name=\"password\"", kPassword},
                         {"name=\"secretkey\"", "k3y"},
                         {"name=\"secure\"", "1"}}),
       {{"loginname", "Newbie"}, {"password", kPassword}, {"secure", "1"}}, false},
      {"multipart, unquoted boundary, text around it, headers in any case, a file part",
       "Multipart/Form-Data;boundary=" + browser_boundary,
       "preamble\r\n--" + browser_boundary +
           "\r\nContent-Disposition: form-data; name=\"loginname\"\r\n\r\nNewbie\r\n--" +
           browser_boundary +
           "\r\nContent-Disposition: form-data; name=\"note\"\r\nContent-Type: text/plain\r\n"
           "\r\na&b=c\r\nd\r\n--" +
           browser_boundary + "\r\ncontent-disposition: FORM-DATA; NAME=password\r\n\r\n" +
           kPassword + "\r\n--" + browser_boundary +
           "\r\nContent-Disposition: form-data; name=\"card\"; filename=\"a.txt\"\r\n"
           "Content-Type: text/plain\r\n\r\nfile text\r\n--" +
           browser_boundary + "--\r\nepilogue",
       {{"loginname", "Newbie"}, {"note", "a&b=c\r\nd"}, {"password", kPassword},
        {"card", "file text"}},
       false},
      {"multipart, blanks around each \"=\" as MIME headers allow",
       "multipart/form-data; boundary = b0und",
       multipart("b0und", {{"name = \"loginname\"", "Newbie"}, {"name= password", kPassword}}),
       {{"loginname", "Newbie"}, {"password", kPassword}}, false},
      {"multipart challenge login", "multipart/form-data; boundary=b0und",
       multipart("b0und", {{"name=\"loginname\"", "Newbie"},
                           {"name=\"password\"", ""},
                           {"name=\"response\"", "ch4ll"}}),
       {{"loginname", "Newbie"}, {"password", ""}, {"response", "ch4ll"}}, true},
      {"text/plain", "text/plain", std::string("loginname=Newbie&password=") + kPassword,
       {{"loginname", "Newbie"}, {"password", kPassword}}, false},
      {"text/plain challenge login", "text/plain;charset=UTF-8",
       "loginname=Newbie&password=&response=ch4ll",
       {{"loginname", "Newbie"}, {"password", ""}, {"response", "ch4ll"}}, true},
      {"no Content-Type", "", std::string("loginname=Newbie&password=") + kPassword,
       {{"loginname", "Newbie"}, {"password", kPassword}}, false},
      {"urlencoded", "application/x-www-form-urlencoded",
       std::string("loginname=Newbie&password=") + kPassword,
       {{"loginname", "Newbie"}, {"password", kPassword}}, false},
      {"another type", "application/octet-stream",
       std::string("loginname=Newbie&password=") + kPassword,
       {{"loginname", "Newbie"}, {"password", kPassword}}, false},
  };
  script_.loginReply = reply(200, std::string("Set-Cookie: ") + kSetCookie1 + "\r\n", "in");
  proxy_.start();
  std::string console;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t game_before = game_.requests().size();
    const size_t tls_before = tls_->requests().size();
    HeaderPairs headers;
    if (!row.contentType.empty()) headers.emplace_back("Content-Type", row.contentType);
    testing::CapturedStdout out;
    HttpAnswer answer = browserRequestWith(proxy_.port(), "POST", "/login.php", headers, row.body);
    console += out.text();

    EXPECT_EQ(answer.status, 302) << answer.body;
    EXPECT_EQ(headerValues(answer, "Set-Cookie"), std::vector<std::string>{kSetCookie1});
    std::vector<FakeRequest> posts;
    for (const FakeRequest& r : row.plain ? game_.requests() : tls_->requests()) posts.push_back(r);
    posts.erase(posts.begin(), posts.begin() + (row.plain ? game_before : tls_before));
    std::erase_if(posts, [](const FakeRequest& r) { return pathOf(r) != "/login.php"; });
    EXPECT_EQ(posts.size(), 1u);
    if (posts.size() == 1) {
      EXPECT_EQ(posts[0].requestLine().rfind("POST ", 0), 0u) << posts[0].requestLine();
      EXPECT_EQ(decodeFormText(posts[0].body), row.fields);
    }
    const std::vector<FakeRequest> game = game_.requests();
    for (size_t i = game_before; i < game.size(); ++i) {
      EXPECT_FALSE(contains(game[i].raw(), kPassword)) << game[i].raw();
    }
    const std::vector<FakeRequest> game_since(game.begin() + game_before, game.end());
    EXPECT_EQ(loginPosts(game_since), row.plain ? 1u : 0u);
  }
  proxy_.stop();
  EXPECT_FALSE(contains(console, kPassword)) << console;
  for (const char* log : {"files-downloaded.txt", "http-log.txt", "timing-log.txt"}) {
    SCOPED_TRACE(log);
    const std::string text = fileText(log);
    EXPECT_FALSE(contains(text, kPassword)) << text;
    EXPECT_FALSE(contains(text, "k3y")) << text;
  }
}

// A multipart body whose parts cannot be told: no login is posted anywhere, and
// the browser and the console say why.
TEST_F(LoginTest, AMultipartLoginThatCannotBeReadIsRefusedAndNothingIsPosted) {
  const std::string part = std::string("Content-Disposition: form-data; name=\"password\"\r\n\r\n") +
                           kPassword + "\r\n";
  struct Row {
    const char* name;
    std::string contentType;
    std::string body;
    const char* why;
  };
  const std::vector<Row> rows = {
      {"no boundary named", "multipart/form-data", "--b\r\n" + part + "--b--\r\n",
       "its Content-Type names no boundary"},
      {"another boundary", "multipart/form-data; boundary=other", "--b\r\n" + part + "--b--\r\n",
       "the body has no boundary line"},
      {"no closing boundary", "multipart/form-data; boundary=b", "--b\r\n" + part,
       "the body ends before its closing boundary"},
      {"bare line feeds", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"password\"\n\nx\n--b--\n",
       "a boundary line goes on after the boundary"},
      {"a part without a name", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--\r\n",
       "a part has no form-data Content-Disposition with a name"},
      {"an unclosed quote", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"password\r\n\r\nx\r\n--b--\r\n",
       "a part's Content-Disposition cannot be read"},
      {"a header without a colon", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition form-data; name=password\r\n\r\nx\r\n--b--\r\n",
       "a part header has no colon"},
  };
  script_.loginReply = reply(200, std::string("Set-Cookie: ") + kSetCookie1 + "\r\n", "in");
  proxy_.start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t game_before = game_.requests().size();
    const size_t tls_before = tls_->requests().size();
    testing::CapturedStdout out;
    HttpAnswer answer = browserRequestWith(proxy_.port(), "POST", "/login.php",
                                           {{"Content-Type", row.contentType}}, row.body);
    const std::string console = out.text();
    const std::string text = std::string("Error: the login form cannot be read: ") + row.why + ".";
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, text);
    EXPECT_TRUE(hasLine(console, text)) << console;
    // The status read of the old cookie may go to the game; no login does.
    const std::vector<FakeRequest> game = game_.requests();
    const std::vector<FakeRequest> game_since(game.begin() + game_before, game.end());
    EXPECT_EQ(loginPosts(game_since), 0u);
    for (const FakeRequest& r : game_since) EXPECT_FALSE(contains(r.raw(), kPassword)) << r.raw();
    EXPECT_EQ(tls_->requests().size(), tls_before);
  }
}

TEST_F(LoginTest, AHugeAscensionNumberCompressesTheLogsThatExist) {
  // A pass that counted up to the ascension would reach the second log only
  // after hours.
  fs::create_directories("logs/raw");
  const fs::path raw = "logs/raw";
  const fs::path first = raw / runLogFileName(kNewName, 1);
  const fs::path last = raw / runLogFileName(kNewName, 1999999999);
  std::ofstream(first, std::ios::binary) << "first run";
  std::ofstream(last, std::ios::binary) << "last run";
  script_.ascensions = "2000000000";
  script_.loginReply =
      reply(302, std::string("Set-Cookie: ") + kSetCookie1 + "\r\nLocation: /game.php\r\n", "");
  proxy_.start();
  auto [answer, console] = login("loginname=Newbie&password=&response=x");
  EXPECT_EQ(answer.status, 302);
  EXPECT_TRUE(brassvane::testing::eventually(
      [&] {
        return !fs::exists(first) && !fs::exists(last) &&
               fs::exists(first.string() + ".bz2") && fs::exists(last.string() + ".bz2");
      },
      std::chrono::seconds(20)))
      << console;
  proxy_.stop();
  EXPECT_TRUE(hasLine(console, "Logging in as Newbie (ascension 2000000001)")) << console;
}

TEST_F(LoginTest, ALoginPostFromAnotherSiteIsRefusedBeforeTheGameHearsOfIt) {
  script_.loginReply = reply(200, std::string("Set-Cookie: ") + kSetCookie1 + "\r\n", "in");
  proxy_.start();
  const std::string port = std::to_string(proxy_.port());
  struct Row {
    std::string origin;  // Empty: no Origin header.
    bool allowed;
    std::string fetchSite = {};  // Sec-Fetch-Site; empty: none.
  };
  const std::vector<Row> rows = {
      {kForeignOrigin, false},
      {"http://localhost:1", false},
      {"https://localhost:" + port, false},
      {"null", false},
      {"null", false, "cross-site"},
      {"null", false, "same-site"},
      {kForeignOrigin, false, "same-origin"},
      {"", true},
      {"http://localhost:" + port, true},
      {"http://127.0.0.1:" + port, true},
      // Our own page with the referrer policy "no-referrer".
      {"null", true, "same-origin"},
      {"null", true, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin + " " + row.fetchSite);
    HeaderPairs headers = formPost(row.origin);
    if (!row.fetchSite.empty()) headers.emplace_back("Sec-Fetch-Site", row.fetchSite);
    const size_t game_before = game_.requests().size();
    const size_t tls_before = tls_->requests().size();
    const size_t posts_before = loginPosts(game_.requests());
    testing::CapturedStdout out;
    HttpAnswer answer = browserRequestWith(proxy_.port(), "POST", "/login.php", headers,
                                           "loginname=Newbie&password=&response=x");
    const std::string console = out.text();
    if (row.allowed) {
      EXPECT_EQ(answer.status, 302);
      EXPECT_EQ(loginPosts(game_.requests()), posts_before + 1);
      EXPECT_TRUE(contains(console, "Logging in as Newbie")) << console;
    } else {
      EXPECT_EQ(answer.status, 403);
      EXPECT_TRUE(contains(answer.body, "other sites")) << answer.body;
      EXPECT_EQ(game_.requests().size(), game_before);
      EXPECT_EQ(tls_->requests().size(), tls_before);
      EXPECT_FALSE(contains(console, "Logging in")) << console;
    }
  }
}

// The game's login page that sends no referrer: a browser posts its form with
// "Origin: null". Posted at once, as a player would.
constexpr const char* kNoReferrerLoginPage =
    "<!DOCTYPE html><html><head><meta name=\"referrer\" content=\"no-referrer\">"
    "<title>Log in</title></head><body>"
    "<form method=\"post\" action=\"login.php\">"
    "<input name=\"loginname\" value=\"Newbie\">"
    "<input type=\"password\" name=\"password\" value=\"hunt3r2pass\">"
    "</form><script>document.forms[0].submit();</script></body></html>";

std::string headerLine(const FakeRequest& request, const std::string& name) {
  for (const std::string& line : request.headerLines()) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strcasecmp(line.substr(0, name.size()).c_str(), name.c_str()) == 0) {
      return line;
    }
  }
  return "";
}

// A real browser logs in through the proxy from a login page with the referrer
// policy "no-referrer": the password goes over TLS, and the browser ends on the
// game page with the new cookie.
TEST_F(LoginTest, ChromiumLogsInFromAPageThatSendsNoReferrer) {
  const std::optional<std::string> chromium = brassvane::testing::findChromium();
  if (!chromium) {
    GTEST_SKIP() << "no Chromium: put chromium on PATH or name it in BRASSVANE_TEST_CHROMIUM "
                    "(tools/install-deps --test installs it)";
  }
  // What the browser sends for that form, seen on a server of its own: the
  // proxy must let exactly this in.
  FakeServer direct({}, [](const FakeRequest& r) {
    if (r.requestLine().rfind("POST", 0) == 0) return FakeReply(reply(200, "", "posted"));
    return FakeReply(reply(200, "Content-Type: text/html\r\n", kNoReferrerLoginPage));
  });
  brassvane::testing::LoadedPage seen =
      brassvane::testing::loadInChromium(*chromium, direct.url("/login.php"), kBrowserBudget);
  ASSERT_TRUE(seen.ended) << seen.errors;
  std::vector<FakeRequest> posts;
  for (const FakeRequest& r : direct.requests()) {
    if (r.requestLine().rfind("POST /login.php", 0) == 0) posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 1u) << "exit status " << seen.exitStatus << "\n"
                              << seen.document << seen.errors;
  EXPECT_EQ(headerLine(posts[0], "Origin"), "Origin: null") << posts[0].head;
  EXPECT_EQ(headerLine(posts[0], "Sec-Fetch-Site"), "Sec-Fetch-Site: same-origin")
      << posts[0].head;

  script_.loginPage = kNoReferrerLoginPage;
  script_.loginReply =
      reply(302, std::string("Set-Cookie: ") + kSetCookie1 + "\r\nLocation: /game.php\r\n", "");
  proxy_.start();
  testing::CapturedStdout console;
  brassvane::testing::LoadedPage page = brassvane::testing::loadInChromium(
      *chromium, "http://127.0.0.1:" + std::to_string(proxy_.port()) + "/login.php",
      kBrowserBudget);
  const std::string printed = console.text();
  ASSERT_TRUE(page.ended) << page.errors;
  EXPECT_EQ(page.exitStatus, 0) << page.errors;
  // The password went over TLS, as the form had it.
  std::vector<FakeRequest> tls = tls_->requests();
  ASSERT_EQ(tls.size(), 1u) << page.document << printed;
  EXPECT_EQ(tls[0].requestLine().rfind("POST ", 0), 0u) << tls[0].head;
  EXPECT_EQ(pathOf(tls[0]), "/login.php") << tls[0].head;
  EXPECT_EQ(tls[0].body, "loginname=Newbie&password=hunt3r2pass");
  EXPECT_TRUE(hasLine(printed, "Logging in as Newbie (ascension 4)")) << printed;
  // The browser followed the login's redirect with the new cookie.
  EXPECT_TRUE(contains(page.document, "page /game.php")) << page.document;
  bool game_page_with_cookie = false;
  for (const FakeRequest& r : game_.requests()) {
    game_page_with_cookie |= pathOf(r) == "/game.php" && contains(cookieOf(r), kNewSession);
  }
  EXPECT_TRUE(game_page_with_cookie);
}

// The guard decides on the path the game would be sent, so no spelling of
// "/login.php" slips past it; the same spellings from the game's own pages log in.
TEST_F(LoginTest, EverySpellingOfTheLoginPathIsGuarded) {
  script_.loginReply = reply(200, std::string("Set-Cookie: ") + kSetCookie1 + "\r\n", "in");
  proxy_.start();
  const std::string port = std::to_string(proxy_.port());
  const std::vector<std::string> spellings = {
      "/./login.php",
      "/a/../login.php",
      "/x/./../login.php",
      "/../login.php",
      "/%2e/login.php",
      "/a/%2E%2E/login.php",
      "/%6Cogin.php",
      "login.php",
      "./login.php",
      "/a/..//login.php",
      "//./login.php",
      "http://127.0.0.1:" + port + "/a/../login.php",
      "http://localhost:" + port + "//login.php",
  };
  const std::string form = "loginname=Newbie&password=&response=x";
  expectRefusedFromAnotherSite(spellings, form);
  for (const std::string& target : spellings) {
    SCOPED_TRACE(target);
    const size_t posts_before = loginPosts(game_.requests());
    testing::CapturedStdout out;
    HttpAnswer allowed = browserRequestWith(proxy_.port(), "POST", target, formPost(), form);
    const std::string console = out.text();
    EXPECT_EQ(allowed.status, 302);
    EXPECT_EQ(loginPosts(game_.requests()), posts_before + 1);
    EXPECT_TRUE(contains(console, "Logging in as Newbie")) << console;
  }
}

// An escaped slash is a slash to many web servers (nginx among them), which
// merge the slashes and remove the dot segments that it makes: such a path runs
// the game's login page, so another site's post to it is refused like a login.
// From the game's own pages it goes on as the page it names, unchanged.
TEST_F(LoginTest, ALoginPathSpelledWithEscapedSlashesIsGuarded) {
  writeShippedScripts(proxy_);
  proxy_.start();
  const std::vector<std::string> spellings = {
      "/%2Flogin.php",
      "/%2f%2Flogin.php",
      "/x/..%2Flogin.php",
      "/x%2F..%2Flogin.php",
      "/x%2F%2E%2E/login.php",
  };
  const std::string form = "loginname=Newbie&password=hunt3r2pass";
  expectRefusedFromAnotherSite(spellings, form);
  // Neither a path that only looks alike nor the same post from our own page.
  const std::vector<std::string> forwarded = {"/x%2Flogin.php", "/login.php%2F"};
  const HeaderPairs foreign = formPost(kForeignOrigin);
  const HeaderPairs own = formPost("http://localhost:" + std::to_string(proxy_.port()));
  for (const auto& [target, headers] :
       std::vector<std::pair<std::string, HeaderPairs>>{{forwarded[0], foreign},
                                                        {forwarded[1], foreign},
                                                        {spellings[0], own},
                                                        {spellings[2], own}}) {
    SCOPED_TRACE(target);
    const size_t before = game_.requests().size();
    HttpAnswer answer = browserRequestWith(proxy_.port(), "POST", target, headers, form);
    EXPECT_EQ(answer.status, 200) << answer.body;
    bool posted = false;
    std::vector<FakeRequest> seen = game_.requests();
    for (size_t i = before; i < seen.size(); ++i) {
      posted |= pathOf(seen[i]) == target && seen[i].body == form;
    }
    EXPECT_TRUE(posted);
  }
  EXPECT_TRUE(tls_->requests().empty());
}

}  // namespace
}  // namespace brassvane::server::pipeline_testing
