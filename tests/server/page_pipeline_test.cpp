// The page pipeline end to end: a browser request through the proxy to the fake
// game server and back, with fixture scripts that mark the page they touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <optional>
#include <set>

#include "core/html_text.h"
#include "core/thread_registry.h"
#include "support/eventually.h"
#include "support/marking_scripts.h"
#include "support/pipeline_harness.h"
#include "support/pipeline_server.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/working_directory.h"

namespace brassvane::server::pipeline_testing {
namespace {

std::string header(const HttpAnswer& answer, const std::string& name) {
  for (const auto& [n, v] : answer.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(PagePipeline, LoggedOutPagesAreProcessedAndPrintedButNotLogged) {
  FakeGame game;
  game.loggedIn = false;
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.start();

  HttpAnswer answer = proxy.get("/main.php");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(header(answer, "Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(answer.body,
            FakeGame::pageFor("/main.php") + "<!--processed /main.php--><!--printed-->");
  proxy.stop();  // Joins the page-load logger.
  EXPECT_FALSE(proxy.runLogExists());
}

// A game server reached over plain HTTP, or over TLS with a certificate that the
// program trusts (an "https:" address), directly or through the outgoing proxy.
enum class Transport { kPlain, kTls, kTlsThroughProxy };

class PagePipelineOverTest : public ::testing::TestWithParam<Transport> {};

TEST_P(PagePipelineOverTest, LoggedInPageGoesThroughEveryScriptAndIsLogged) {
  const bool tls = GetParam() != Transport::kPlain;
  FakeGame game(tls ? testing::trustedLocalhostContext() : nullptr);
  // An outgoing proxy that only opens tunnels: a plain request reaching it fails.
  testing::FakeServer outgoing(testing::FakeServer::Options{}, [&](const testing::FakeRequest& r) {
    testing::FakeReply reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    if (r.requestLine().rfind("CONNECT ", 0) == 0) {
      reply = testing::FakeReply("HTTP/1.1 200 Connection established\r\n\r\n");
      reply.tunnelToPort = game.port();
    }
    return reply;
  });
  Proxy proxy(game);
  std::optional<testing::ScopedEnv> through;
  if (GetParam() == Transport::kTlsThroughProxy) {
    through.emplace("BRASSVANE_USE_PROXY_SERVER", outgoing.authority().c_str());
  }
  writeAllScripts(proxy);
  proxy.start();

  HttpAnswer answer = proxy.get("/main.php");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, FakeGame::pageFor("/main.php") +
                             "<!--processed /main.php--><!--intercepted--><!--automated-->"
                             "<!--printed-->");

  std::vector<Proxy::Row> rows = proxy.waitForRows(1);
  ASSERT_EQ(rows.size(), 1u);
  const Proxy::Row& row = rows[0];
  EXPECT_EQ(row.size(), 10u);
  EXPECT_CONTAINS(row.at("statusbefore"), "\"name\":\"Tester\"");
  EXPECT_CONTAINS(row.at("statusafter"), "\"name\":\"Tester\"");
  EXPECT_NE(row.at("statusbefore"), row.at("statusafter"));
  EXPECT_FALSE(row.at("statebefore").empty());
  EXPECT_FALSE(row.at("stateafter").empty());
  EXPECT_FALSE(row.at("sessionid").empty());
  EXPECT_FALSE(row.at("time").empty());
  EXPECT_EQ(row.at("requestedurl"), "/main.php");
  EXPECT_EQ(row.at("parameters"), "<NULL>");  // A GET has no form fields.
  EXPECT_EQ(row.at("retrievedurl"), game.url() + "main.php");
  // The page as fetched, before any script.
  EXPECT_EQ(row.at("pagetext"), FakeGame::pageFor("/main.php"));
  // The status query and the page went to the game server's address (which
  // speaks TLS only in the https case), all on the page connection, kept open.
  std::vector<std::string> lines = game.requestLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET " + game.url() + "main.php HTTP/1.1"),
            lines.end());
  std::vector<testing::FakeRequest> requests = game.requests();
  for (const testing::FakeRequest& r : requests) {
    EXPECT_EQ(r.connection, requests[0].connection) << r.requestLine();
  }
  // Through the proxy: tunnels to the game server (page and chat connection), nothing else.
  for (const testing::FakeRequest& r : outgoing.requests()) {
    EXPECT_EQ(r.requestLine(), "CONNECT localhost:" + std::to_string(game.port()) + " HTTP/1.1");
  }
  EXPECT_EQ(outgoing.requests().empty(), GetParam() != Transport::kTlsThroughProxy);
}

INSTANTIATE_TEST_SUITE_P(Servers, PagePipelineOverTest,
                         ::testing::Values(Transport::kPlain, Transport::kTls,
                                           Transport::kTlsThroughProxy),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           switch (info.param) {
                             case Transport::kPlain: return "Http";
                             case Transport::kTls: return "Https";
                             default: return "HttpsThroughProxy";
                           }
                         });

TEST(PagePipeline, AnUntrustedHttpsGameServerGetsNoRequestAndThePageSaysWhy) {
  testing::trustedLocalhostContext();  // A trust store that lacks the game's CA.
  testing::TestPki impostor;
  FakeGame game(impostor.serverContext());
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.start();
  HttpAnswer answer = proxy.get("/main.php");
  // The error page of the failed load, naming the cause.
  EXPECT_CONTAINS(answer.body, "Network connection error while loading /main.php");
  EXPECT_CONTAINS(answer.body, "certificate verify failed: unable to get local issuer certificate");
  EXPECT_TRUE(game.requests().empty());
}

TEST(PagePipeline, AutomationSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool automation;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"yes", true}, {"No", true}, {"false", true}, {"no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    FakeGame game;
    Proxy proxy(game);
    writeAllScripts(proxy);
    if (c.value) proxy.setCharacterState("run automation scripts", *c.value);
    proxy.start();
    HttpAnswer answer = proxy.get("/main.php");
    EXPECT_EQ(contains(answer.body, "<!--intercepted-->"), c.automation) << answer.body;
    EXPECT_EQ(contains(answer.body, "<!--automated-->"), c.automation) << answer.body;
    EXPECT_CONTAINS(answer.body, "<!--processed /main.php-->");
    EXPECT_CONTAINS(answer.body, "<!--printed-->");
    EXPECT_EQ(proxy.waitForRows(1).size(), 1u);
  }
}

TEST(PagePipeline, ScriptFailuresGiveTheirNotices) {
  struct Case {
    const char* name;
    const char* intercept;
    const char* automate;
    std::vector<std::string> notice;   // Parts of the notice's text, the first on the console too.
    std::vector<std::string> present;  // Parts of the page.
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"intercept fails", "return function(t) error('no way') end\n", kAutomate,
       {"intercept.lua error: ", "no way"}, {"{ No page loaded. }"},
       {"<!--automated-->", "<!--printed-->", "page /main.php"}},
      {"intercept gives one value", "return function(t) return 'only text' end\n", kAutomate,
       {"intercept.lua error: Lua intercept call error, return values = [Just \"only text\"]\n"},
       {"{ No page loaded. }"}, {"<!--automated-->", "<!--printed-->"}},
      {"automate fails", kIntercept, "return function(t) error('automate broke') end\n",
       {"automate.lua error: ", "automate broke"}, {"page /main.php", "<!--intercepted-->"},
       {"<!--printed-->"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game;
    Proxy proxy(game);
    writeAllScripts(proxy);
    proxy.writeScript("intercept.lua", c.intercept);
    proxy.writeScript("automate.lua", c.automate);
    testing::CapturedStdout console;
    proxy.start();
    HttpAnswer answer = proxy.get("/main.php");
    proxy.stop();
    EXPECT_EQ(answer.status, 200);
    // The page shows the notice's text as text.
    for (const std::string& n : c.notice) EXPECT_CONTAINS(answer.body, escapeHtml(n));
    for (const std::string& p : c.present) EXPECT_CONTAINS(answer.body, p);
    for (const std::string& a : c.absent) EXPECT_LACKS(answer.body, a);
    // The notice is printed on the console too.
    EXPECT_CONTAINS(console.text(), c.notice[0]);
  }
}

TEST(PagePipeline, AGameRedirectsAddressShowsAsTextInTheNotice) {
  FakeGame game;
  game.redirect("/main.php", "http://x y/<img src=x onerror=alert(1)>");
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.setCharacterState("run automation scripts", "no");
  proxy.start();
  HttpAnswer answer = proxy.get("/main.php");
  EXPECT_CONTAINS(answer.body, "<pre style=\"color: red\">process-page.lua exception: ");
  EXPECT_CONTAINS(answer.body, "&lt;img src=x onerror=alert(1)&gt;");
  EXPECT_LACKS(answer.body, "<img");
}

// A game server that answers a page with interim answers, without end and as
// fast as it can: the page fails once they pass the head bound, and the
// session's next page is served.
TEST(PagePipeline, EndlessInterimAnswersFailOnlyTheirPage) {
  FakeGame game;
  game.setOverride([](const testing::FakeRequest& r) -> std::optional<testing::FakeReply> {
    if (!contains(r.requestLine(), "/endless.php")) return std::nullopt;
    testing::FakeReply reply;
    reply.repeat = "HTTP/1.1 100 Continue\r\n\r\n";
    return reply;
  });
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.setCharacterState("run automation scripts", "no");
  proxy.start();
  HttpAnswer failed = proxy.get("/endless.php");
  EXPECT_EQ(failed.status, 200);
  EXPECT_CONTAINS(failed.body, "interim answers larger than 65536 bytes");
  EXPECT_LACKS(failed.body, "page /endless.php");
  HttpAnswer next = proxy.get("/main.php");
  proxy.stop();
  EXPECT_EQ(next.status, 200);
  EXPECT_CONTAINS(next.body, FakeGame::pageFor("/main.php"));
}

TEST(PagePipeline, MissingAutomationScriptNamesTheFile) {
  for (const std::string missing : {"intercept.lua", "automate.lua"}) {
    SCOPED_TRACE(missing);
    FakeGame game;
    Proxy proxy(game);
    writeAllScripts(proxy);
    std::filesystem::remove("scripts/" + missing);
    proxy.start();
    HttpAnswer answer = proxy.get("/main.php");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.rfind("Error:\n\n", 0), 0u) << answer.body;
    EXPECT_CONTAINS(answer.body, "scripts/" + missing);
  }
}

TEST(PagePipeline, AfterlifeRemakesTheContext) {
  struct Case {
    const char* path;
    bool remade;
  };
  for (const Case c : {Case{"/adventure.php", true}, Case{"/main.php", false}}) {
    SCOPED_TRACE(c.path);
    FakeGame game;
    game.redirect("/adventure.php", "/afterlife.php");
    Proxy proxy(game);
    writeAllScripts(proxy);
    proxy.start();
    HttpAnswer answer = proxy.get(c.path);
    proxy.stop();  // Drains the timing log.
    EXPECT_EQ(contains(proxy.fileText("timing-log.txt"),
                       std::string("make ref-2 for: ") + c.path),
              c.remade);
    EXPECT_CONTAINS(answer.body, "<!--automated-->");
  }
}

TEST(PagePipeline, LocalPageChecksTheFormToken) {
  struct Case {
    std::string target;
    std::string body;
    std::string answer;
  };
  const std::string page = "/custom-clear-lua-script-cache";
  const Case cases[] = {
      {page + "?pwd=" + FakeGame::kPwd, "", "Cleared Lua script cache."},
      {page + "?pwd=wrong", "", "Invalid pwd field"},
      {page, "", "Invalid pwd field"},
      // The query's "pwd" wins over the form's.
      {page + "?pwd=wrong", std::string("pwd=") + FakeGame::kPwd, "Invalid pwd field"},
      {page, std::string("pwd=") + FakeGame::kPwd, "Cleared Lua script cache."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    FakeGame game;
    Proxy proxy(game);
    writeAllScripts(proxy);
    proxy.start();
    proxy.global().scriptDownloadsBlocked = true;
    HttpAnswer answer =
        browserRequest(proxy.port(), c.body.empty() ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(proxy.global().scriptDownloadsBlocked.load(), c.answer == "Invalid pwd field");
    for (const std::string& line : game.requestLines()) {
      EXPECT_LACKS(line, page + " ");
    }
  }
}

TEST(PagePipeline, LocalPageWithoutStateIsTheGamePage) {
  struct Case {
    const char* redirect;  // Where the game sends the local path, or nothing.
    std::string body;
  };
  const std::string page = "/custom-clear-lua-script-cache";
  const Case cases[] = {
      {nullptr, FakeGame::pageFor(page) + "<!--processed " + page + "--><!--printed-->"},
      {"/fight.php", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect ? c.redirect : "no redirect");
    FakeGame game;
    game.loggedIn = false;
    if (c.redirect) game.redirect(page, c.redirect);
    Proxy proxy(game);
    writeAllScripts(proxy);
    testing::CapturedStdout console;
    proxy.start();
    HttpAnswer answer = proxy.get(page + "?pwd=anything");
    proxy.stop();
    EXPECT_EQ(answer.status, 200);
    if (c.redirect) {
      EXPECT_CONTAINS(answer.body, "Error: brassvane can&#39;t read state!");
      EXPECT_CONTAINS(answer.body, "<!--processed /fight.php-->");
      EXPECT_LACKS(answer.body, "<!--printed-->");
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_CONTAINS(console.text(), "Error: Can't read state! Don't log in for the first");
    const std::vector<std::string> lines = game.requestLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return contains(l, page + "?pwd=anything ");
    }));
  }
}

TEST(PagePipeline, LogoutStoresTheStateFirst) {
  FakeGame game;
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.start();
  HttpAnswer answer = proxy.get("/logout.php");
  EXPECT_CONTAINS(answer.body, "page /logout.php");

  std::vector<testing::FakeRequest> requests = game.requests();
  auto index = [&](auto pred) {
    auto it = std::find_if(requests.begin(), requests.end(), pred);
    return it == requests.end() ? -1 : static_cast<int>(it - requests.begin());
  };
  int store = index([](const testing::FakeRequest& r) {
    return contains(r.requestLine(), "POST ") && contains(r.requestLine(), "/actionbar.php") && contains(r.body, "brassvane+state");
  });
  int logout = index(
      [](const testing::FakeRequest& r) { return contains(r.requestLine(), "/logout.php "); });
  ASSERT_GE(store, 0);
  ASSERT_GE(logout, 0);
  EXPECT_LT(store, logout);
}

TEST(PagePipeline, SeveralPagesAtOnceEachLogTheirOwnStatus) {
  FakeGame game;
  game.statusDelayMs = 100;
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.writeScript("intercept.lua",
                    "return function(t)\n"
                    "  local a = async_submit_page('GET', '/a.php')\n"
                    "  local b = async_submit_page('GET', '/b.php')\n"
                    "  local c = async_submit_page('GET', '/c.php')\n"
                    "  local pc = c()\n"
                    "  local pb = b()\n"
                    "  local pa, ua = a()\n"
                    "  local again = a()\n"
                    "  return pa .. pb .. pc .. tostring(again == pa), ua\n"
                    "end\n");
  proxy.start();
  HttpAnswer answer = proxy.get("/main.php");
  EXPECT_EQ(answer.body, FakeGame::pageFor("/a.php") + "<!--processed /a.php-->" +
                             FakeGame::pageFor("/b.php") + "<!--processed /b.php-->" +
                             FakeGame::pageFor("/c.php") + "<!--processed /c.php-->true" +
                             "<!--automated--><!--printed-->");

  std::vector<Proxy::Row> rows = proxy.waitForRows(3);
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> paths, after;
  for (const Proxy::Row& row : rows) {
    paths.insert(row.at("requestedurl"));
    after.insert(row.at("statusafter"));
    EXPECT_CONTAINS(row.at("statusafter"), "\"turnsplayed\":");
    EXPECT_EQ(row.at("pagetext"), FakeGame::pageFor(row.at("requestedurl")));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/a.php", "/b.php", "/c.php"}));
  EXPECT_EQ(after.size(), 3u);  // Each row its own status after.
}

TEST(PagePipeline, PageThreadsEndAfterABurst) {
  FakeGame game;
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.writeScript("intercept.lua",
                    "return function(t)\n"
                    "  local waits = {}\n"
                    "  for i = 1, 8 do waits[i] = async_submit_page('GET', '/p' .. i .. '.php') end\n"
                    "  local page, url = submit_page('GET', t.requestpath)\n"
                    "  return page, url\n"
                    "end\n");
  proxy.start();
  proxy.get("/warmup.php");
  proxy.waitForRows(9);
  const int base = testing::countThreads();

  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [&proxy, i] {
      return proxy.get("/burst" + std::to_string(i) + ".php");
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
  proxy.waitForRows(9 * 5);

  // A clean-up thread started after the last answer may come and go while
  // this waits; what counts is that the count comes back down.
  int now = base + 1;
  EXPECT_TRUE(testing::eventually([&] { return (now = testing::countThreads()) <= base; },
                                  std::chrono::seconds(20)))
      << now << " threads, " << base << " before";
}


// Each distinct session cookie makes a session with two connections and four
// threads. The session table is capped, so a stream of distinct cookies keeps
// the count of threads bounded, and the rows of every page are there.
// Threads of this process whose name starts so.
int threadsNamed(const std::string& prefix) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

TEST(PagePipeline, ManySessionCookiesKeepThreadsBounded) {
  FakeGame game;
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.setCharacterState("run automation scripts", "no");
  proxy.start();
  constexpr int kCookies = 60;
  for (int i = 0; i < kCookies; ++i) {
    HttpAnswer answer =
        browserRequest(proxy.port(), "GET", "/p.php", "", "PHPSESSID=c" + std::to_string(i));
    EXPECT_EQ(answer.status, 200);
  }
  proxy.waitForRows(kCookies);
  // At most the table's sessions: a sender and a reader for each of their two
  // connections.
  constexpr int kBound = 4 * 16;
  testing::eventually([] { return threadsNamed("bv-conn-") <= kBound; }, std::chrono::seconds(20));
  EXPECT_LE(threadsNamed("bv-conn-"), kBound);
  EXPECT_GT(threadsNamed("bv-conn-"), 0);
  // A closed session is made anew on its next request, and its page is logged.
  EXPECT_EQ(browserRequest(proxy.port(), "GET", "/last.php", "", "PHPSESSID=c0").status, 200);
  std::vector<Proxy::Row> rows = proxy.waitForRows(kCookies + 1);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kCookies + 1));
  EXPECT_EQ(rows.back().at("requestedurl"), "/last.php");
}

// The status after each page arrives only after the page has been answered, so
// at shutdown the loggers are still waiting for it: the server must let them
// finish and drain their rows before it returns. The status after the last page
// would come only after a minute: the stop cuts it, and that page's row keeps
// the status before.
TEST(PagePipeline, ShutdownKeepsTheRowsAndLinesOfPagesAnswered) {
  FakeGame game;
  game.statusDelayMs = 300;
  // Set as the last page is answered: the requests before it on the
  // connection, the status after the third page among them, were answered.
  game.setOverride([&game](const testing::FakeRequest& r) -> std::optional<testing::FakeReply> {
    if (r.requestLine().find("/p4.php") != std::string::npos) game.statusDelayMs = 60000;
    return std::nullopt;
  });
  Proxy proxy(game);
  writeAllScripts(proxy);
  proxy.start();
  const std::vector<std::string> pages = {"/p1.php", "/p2.php", "/p3.php", "/p4.php"};
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    HttpAnswer answer = proxy.get(page);
    EXPECT_EQ(answer.status, 200);
    EXPECT_CONTAINS(answer.body, FakeGame::pageFor(page));
  }
  proxy.stop();

  // Read once: everything must be on disk when the server has returned.
  std::vector<Proxy::Row> rows = proxy.rows();
  std::vector<std::string> logged;
  for (const Proxy::Row& row : rows) {
    logged.push_back(row.at("requestedurl"));
    EXPECT_CONTAINS(row.at("statusafter"), "\"turnsplayed\":");
    EXPECT_EQ(row.at("pagetext"), FakeGame::pageFor(row.at("requestedurl")));
  }
  EXPECT_EQ(logged, pages);
  ASSERT_EQ(rows.size(), pages.size());
  EXPECT_EQ(rows.back().at("statusafter"), rows.back().at("statusbefore"));

  const std::string downloaded = proxy.fileText("files-downloaded.txt");
  const std::string timing = proxy.fileText("timing-log.txt");
  const std::string http = proxy.fileText("http-log.txt");
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    EXPECT_CONTAINS(downloaded, "proxy:" + page);
    EXPECT_CONTAINS(timing, "creating response for: " + page);
    EXPECT_CONTAINS(http, "] " + page + "\n");
  }
  // The status query of the first page's check and the one after each page but
  // the last, which was cut.
  size_t status_lines = 0;
  for (size_t at = http.find("/api.php?"); at != std::string::npos;
       at = http.find("/api.php?", at + 1)) {
    ++status_lines;
  }
  EXPECT_EQ(status_lines, pages.size()) << http;
}

// Passwords sent every way a form can send them, and a URL as long as the
// request head allows: no text log holds a password or the whole URL; the
// page-load row holds the URL whole with its password masked.
TEST(PagePipeline, LogsHoldNoPasswordAndNoWholeLongUrl) {
  FakeGame game;
  Proxy proxy(game);
  proxy.writeScript("process-page.lua", kProcessPage);
  proxy.writeScript("printer.lua", kPrinter);
  proxy.setCharacterState("run automation scripts", "no");
  proxy.start();
  const std::string long_url = "/long.php?x=" + std::string(60 * 1024, 'L');
  struct Request {
    std::string target;
    std::string contentType;
    std::string body;
  };
  // The multipart and text/plain bodies go to the game server as they came,
  // and are masked in the logs all the same.
  const std::vector<Request> requests = {
      {"/login.php?loginname=bob&password=Secret1&x=1", "", ""},
      {"/account.php", "application/x-www-form-urlencoded", "loginname=bob&password=Secret2"},
      {"/account.php", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"loginname\"\r\n\r\ncarol\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nSecret3\r\n"
       "--b--\r\n"},
      {"/account.php", "text/plain", "loginname=dave\r\npassword=Secret4\r\n"},
      {"/account.php?pass%77ord=Secret5", "", ""},
      {long_url, "", ""},
      // The characters a password may hold that end a value elsewhere: ";", "?"
      // and "'" in a query; a blank, ";" and "&" in a text/plain line, which runs
      // to its end; and a multipart name with blanks around its "=".
      {"/account.php?password=Secret6;Tail6?Tail7'TailB&y=1", "", ""},
      {"/account.php", "text/plain", "loginname=erin\r\npassword=Secret7 Tail8;Tail9&TailA\r\n"},
      {"/account.php", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name = \"password\"\r\n\r\nSecret8\r\n--b--\r\n"},
  };
  const std::vector<std::string> secrets = {"Secret1", "Secret2", "Secret3", "Secret4",
                                            "Secret5", "Secret6", "Tail6",   "Tail7",
                                            "Secret7", "Tail8",   "Tail9",   "TailA",
                                            "Secret8", "TailB"};
  for (const Request& r : requests) {
    SCOPED_TRACE(r.target.substr(0, 60));
    HeaderPairs headers;
    if (!r.contentType.empty()) headers.emplace_back("Content-Type", r.contentType);
    HttpAnswer answer =
        browserRequestWith(proxy.port(), r.body.empty() ? "GET" : "POST", r.target, headers,
                           r.body);
    EXPECT_EQ(answer.status, 200);
  }
  std::vector<Proxy::Row> rows = proxy.waitForRows(requests.size());
  proxy.stop();
  // The game server itself got every password: only what is written is masked.
  std::string sent;
  for (const auto& r : game.requests()) sent += r.raw();
  for (const std::string& secret : secrets) {
    EXPECT_CONTAINS(sent, secret);
  }
  for (const char* log : {"files-downloaded.txt", "timing-log.txt", "http-log.txt", "lua-log.txt"}) {
    SCOPED_TRACE(log);
    const std::string text = proxy.fileText(log);
    EXPECT_FALSE(text.empty());
    for (const std::string& secret : secrets) {
      EXPECT_LACKS(text, secret);
    }
    EXPECT_LACKS(text, std::string(5000, 'L'));
    if (log == std::string("files-downloaded.txt") || log == std::string("http-log.txt")) {
      // The bodies are in the lines, masked.
      EXPECT_CONTAINS(text, "carol");
      EXPECT_CONTAINS(text, "dave");
    }
    std::istringstream lines(text);
    size_t longest = 0;
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 4500u);
  }
  EXPECT_CONTAINS(proxy.fileText("timing-log.txt"), "...[" + std::to_string(long_url.size()));
  ASSERT_EQ(rows.size(), requests.size());
  // Rows come in the order their loads finished.
  std::multiset<std::string> requested;
  for (const Proxy::Row& row : rows) requested.insert(row.at("requestedurl"));
  EXPECT_EQ(requested.count("/login.php?loginname=bob&password=...&x=1"), 1u);
  EXPECT_EQ(requested.count("/account.php?pass%77ord=..."), 1u);
  EXPECT_EQ(requested.count(long_url), 1u);
  std::string parameters;
  for (const Proxy::Row& row : rows) parameters += row.at("parameters");
  EXPECT_CONTAINS(parameters, "carol");
  EXPECT_CONTAINS(parameters, "dave");
  for (const Proxy::Row& row : rows) {
    if (contains(row.at("requestedurl"), "/login.php")) {
      EXPECT_CONTAINS(row.at("retrievedurl"), "password=...&x=1");
    }
    for (const char* column : {"requestedurl", "parameters", "retrievedurl"}) {
      SCOPED_TRACE(column);
      for (const std::string& secret : secrets) {
        EXPECT_LACKS(row.at(column), secret);
      }
    }
  }
}

// What the game server got for the last request of the path: its Content-Type
// and Content-Length values (empty when absent) and its body.
struct Received {
  std::string contentType;
  std::string contentLength;
  std::string body;
};
Received lastRequestFor(const FakeGame& game, const std::string& path) {
  std::vector<testing::FakeRequest> requests = game.requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (!contains(it->requestLine(), path + " HTTP/")) continue;
    Received got;
    for (const std::string& line : it->headerLines()) {
      if (line.rfind("Content-Type: ", 0) == 0) got.contentType = line.substr(14);
      if (line.rfind("Content-Length: ", 0) == 0) got.contentLength = line.substr(16);
    }
    got.body = it->body;
    return got;
  }
  ADD_FAILURE() << "no request for " << path;
  return {};
}

TEST(PagePipeline, ABodyThatIsNoUrlencodedFormReachesTheGameAsItCame) {
  using namespace std::string_literals;
  // A file part with zero bytes, line ends, high bytes and the characters a
  // form encoding would change.
  const std::string file = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe a+b&c=%41\r\n--X\r\n"s;
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi & bye\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n" + file + "\r\n--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string contentType;  // As the browser sends it; empty: none.
    std::string body;
    bool form;  // Whether the scripts see form fields.
  };
  const std::vector<Case> cases = {
      {"multipart with a file", "multipart/form-data; boundary=XyZ", multipart, false},
      {"plain text", "text/plain;charset=UTF-8", "a=1&b=2\r\nc=%20+\r\n", false},
      {"JSON", "application/json", "{\"a\":\"b&c=%41+d\",\"n\":[1,2]}", false},
      {"no Content-Type (read as a form)", "", "a=1&b=two", true},
      {"urlencoded form", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1&b=two", true},
  };
  for (bool automation : {false, true}) {
    SCOPED_TRACE(automation ? "automation on" : "automation off");
    FakeGame game;
    Proxy proxy(game);
    writeAllScripts(proxy);
    proxy.writeScript("process-page.lua",
                      "return function(t) return t.text .. '<!--params ' .. t.raw_input_params .. "
                      "'-->' end\n");
    proxy.writeScript("intercept.lua",
                      "return function(t)\n"
                      "  local page, url = submit_page('GET', t.requestpath)\n"
                      "  return page .. '<!--intercepted-->', url\n"
                      "end\n");
    if (!automation) proxy.setCharacterState("run automation scripts", "no");
    proxy.start();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HeaderPairs headers;
      if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
      HttpAnswer answer = browserRequestWith(proxy.port(), "POST", "/upload.php", headers, c.body);
      EXPECT_EQ(answer.status, 200);
      // This intercept.lua loads the page without the form; a body kept as it
      // came is never given to it.
      const bool intercepted = automation && c.form;
      EXPECT_EQ(contains(answer.body, "<!--intercepted-->"), intercepted) << answer.body;
      Received got = lastRequestFor(game, "/upload.php");
      if (intercepted) continue;
      if (c.form) {
        EXPECT_EQ(got.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(got.contentLength, std::to_string(c.body.size()));
        EXPECT_EQ(got.body, c.body);
        EXPECT_CONTAINS(answer.body, "<!--params [(\"a\",\"1\"),(\"b\",\"two\")]-->");
      } else {
        EXPECT_EQ(got.contentType, c.contentType);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.contentLength, std::to_string(c.body.size()));
        EXPECT_CONTAINS(answer.body, "<!--params []-->");
      }
    }
  }
}

// The scripts shipped with the program are copied from the source tree into the
// proxy's temporary directory and run through the bridge: with them, a page
// reaches the browser as the game server (or the failed load) gave it, whether
// or not the automation scripts run.

// The game server's request for the page (not the status query that follows it).
std::string lastPageRequest(const FakeGame& game, std::string* body) {
  std::vector<testing::FakeRequest> requests = game.requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (contains(it->requestLine(), "/api.php")) continue;
    *body = it->body;
    return it->requestLine();
  }
  return "";
}

TEST(PagePipeline, ShippedScriptsPassPagesThrough) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* sent;  // The target the game server gets ("" for a load that fails).
    const char* sentBody;
  };
  const Case cases[] = {
      {"GET", "/main.php", "", "/main.php", ""},
      {"GET", "/inv.php?which=2&b=x+y%26z&w=%5B1%5D", "", "/inv.php?which=2&b=x+y%26z&w=%5B1%5D",
       ""},
      {"POST", "/inv.php", "a=1&w=%41+b&q=%22%5C%0A%E91", "/inv.php",
       "a=1&w=A+b&q=%22%5C%0A%E91"},
      // A load that fails ends as the page with its red notice.
      {"GET", "/loop.php", "", "", ""},
  };
  FakeGame game;
  game.redirect("/loop.php", "/loop.php");
  // The same requests with the automation scripts switched off, one proxy at a
  // time (each sets the environment that names its directories).
  std::vector<HttpAnswer> reference;
  {
    Proxy plain(game);
    writeShippedScripts(plain);
    plain.setCharacterState("run automation scripts", "no");
    plain.start();
    for (const Case& c : cases) {
      reference.push_back(browserRequest(plain.port(), c.method, c.target, c.body));
    }
  }
  Proxy automated(game);
  writeShippedScripts(automated);
  automated.start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpAnswer answer = browserRequest(automated.port(), c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers, reference[i].headers);
    EXPECT_EQ(answer.body, reference[i].body);
    if (*c.sent != '\0') {
      std::string body;
      std::string line = lastPageRequest(game, &body);
      EXPECT_EQ(line.substr(0, line.find(' ')), c.method) << line;
      EXPECT_CONTAINS(line, game.url().substr(0, game.url().size() - 1) + c.sent + " HTTP/1.1");
      EXPECT_EQ(body, c.sentBody);
      const std::string sent = c.sent;
      EXPECT_EQ(answer.body, FakeGame::pageFor(sent.substr(0, sent.find('?'))));
    } else {
      EXPECT_CONTAINS(answer.body, "{ Brassvane page processing. }");
    }
  }
}

// A page of several megabytes, every byte value in it, through every script
// and out again: the browser gets it whole and exact, and so does its row, in
// whatever way the scripts treat it (handed on as it is, changed, or failed on).
TEST(PagePipeline, ALargePageArrivesWholeAtTheBrowserAndInItsRow) {
  std::string page(4 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>((i * 131 + i / 256) % 256);
  const testing::FakeReply reply = testing::FakeReply::htmlPage(page);
  const std::string marks = "<!--processed /large.php--><!--intercepted--><!--automated-->";
  struct Case {
    const char* name;
    bool loggedIn;
    bool shipped;             // The shipped scripts, else the marking ones.
    const char* processPage;  // Replaces process-page.lua when set.
    std::string notice;       // How what comes before the page begins ("": nothing comes).
    std::string after;        // What comes after it.
  };
  const Case cases[] = {
      {"shipped scripts", true, true, nullptr, "", ""},
      {"every script adds to it", true, false, nullptr, "", marks + "<!--printed-->"},
      {"processing fails", true, true, "return function(t) error('too long: ' .. #t.text, 0) end\n",
       "<pre style=\"color: red\">process-page.lua error: error running code "
       "(scripts/process-page.lua):\ntoo long: " + std::to_string(page.size()) + "\n",
       ""},
      {"logged out", false, false, nullptr, "", "<!--processed /large.php--><!--printed-->"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game;
    game.loggedIn = c.loggedIn;
    game.setOverride([&reply](const testing::FakeRequest& request)
                         -> std::optional<testing::FakeReply> {
      if (!contains(request.requestLine(), "/large.php ")) return std::nullopt;
      return reply;
    });
    Proxy proxy(game);
    if (c.shipped) {
      writeShippedScripts(proxy);
    } else {
      writeAllScripts(proxy);
    }
    if (c.processPage) proxy.writeScript("process-page.lua", c.processPage);
    HttpAnswer answer;
    {
      testing::CapturedStdout console;  // The failing script's lines.
      proxy.start();
      answer = proxy.get("/large.php");
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(header(answer, "Content-Length"), std::to_string(answer.body.size()));
    ASSERT_GE(answer.body.size(), page.size() + c.after.size());
    const size_t at = answer.body.size() - page.size() - c.after.size();
    const std::string before = answer.body.substr(0, at);
    if (c.notice.empty()) {
      EXPECT_EQ(before, "");
    } else {
      EXPECT_EQ(before.substr(0, c.notice.size()), c.notice);
      EXPECT_EQ(before.substr(before.size() - 6), "</pre>");
    }
    EXPECT_TRUE(answer.body.compare(at, page.size(), page) == 0) << answer.body.size() << " bytes";
    EXPECT_EQ(answer.body.substr(at + page.size()), c.after);
    if (c.loggedIn) {
      std::vector<Proxy::Row> rows = proxy.waitForRows(1);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].at("requestedurl"), "/large.php");
      EXPECT_CONTAINS(rows[0].at("statusafter"), "\"name\":\"Tester\"");
      EXPECT_TRUE(rows[0].at("pagetext") == page) << rows[0].at("pagetext").size() << " bytes";
    }
    proxy.stop();
    EXPECT_EQ(proxy.runLogExists(), c.loggedIn);
  }
}

// Script functions through the running program: state that a page's scripts set
// is there on the next page, and a script's block on page loads holds until the
// cache-clearing page lifts it.
constexpr const char* kPassIntercept =
    "return function(t) return submit_page(t.request_type, t.requestpath) end\n";
constexpr const char* kPassThrough = "return function(t) return t.text end\n";

TEST(PagePipeline, StateSetOnOnePageIsReadOnTheNext) {
  FakeGame game;
  Proxy proxy(game);
  // Each processed page counts itself in a day variable; the first one also keeps
  // a text with a zero byte and UTF-8 in a session variable.
  proxy.writeScript("process-page.lua",
                    "return function(t)\n"
                    "  local n = (tonumber(get_state('day', 'visits')) or 0) + 1\n"
                    "  set_state('day', 'visits', tostring(n))\n"
                    "  if t.path == '/first.php' then set_state('session', 'note', 'caf\\195\\169\\0!') end\n"
                    "  return t.text\n"
                    "end\n");
  proxy.writeScript("printer.lua",
                    "return function(t)\n"
                    "  local note = get_state('session', 'note')\n"
                    "  return t.text .. '<!--visits ' .. get_state('day', 'visits') .. ' note ' ..\n"
                    "         tostring(note == 'caf\\195\\169\\0!') .. '-->'\n"
                    "end\n");
  proxy.writeScript("intercept.lua", kPassIntercept);
  proxy.writeScript("automate.lua", kPassThrough);
  testing::CapturedStdout console;
  proxy.start();

  EXPECT_CONTAINS(proxy.get("/first.php").body, "<!--visits 1 note true-->");
  EXPECT_CONTAINS(proxy.get("/second.php").body, "<!--visits 2 note true-->");
  EXPECT_CONTAINS(proxy.get("/third.php").body, "<!--visits 3 note true-->");
}

TEST(PagePipeline, BlockedPageLoadsUntilTheCacheIsCleared) {
  FakeGame game;
  Proxy proxy(game);
  proxy.writeScript("intercept.lua",
                    "return function(t)\n"
                    "  if t.requestpath == '/block.php' then block_lua_scripting() end\n"
                    "  return submit_page(t.request_type, t.requestpath)\n"
                    "end\n");
  proxy.writeScript("process-page.lua", kPassThrough);
  proxy.writeScript("printer.lua", kPassThrough);
  proxy.writeScript("automate.lua", kPassThrough);
  testing::CapturedStdout console;
  proxy.start();

  EXPECT_CONTAINS(proxy.get("/main.php").body, FakeGame::pageFor("/main.php"));
  const std::string blocked = "user error (Scripted file downloads blocked.)";
  HttpAnswer blocking = proxy.get("/block.php");
  EXPECT_CONTAINS(blocking.body, "intercept.lua error: ");
  EXPECT_CONTAINS(blocking.body, blocked);
  HttpAnswer later = proxy.get("/main.php");
  EXPECT_CONTAINS(later.body, blocked);
  EXPECT_LACKS(later.body, FakeGame::pageFor("/main.php"));

  EXPECT_EQ(proxy.get("/custom-clear-lua-script-cache?pwd=wrong").body, "Invalid pwd field");
  EXPECT_CONTAINS(proxy.get("/main.php").body, blocked);
  EXPECT_EQ(proxy.get(std::string("/custom-clear-lua-script-cache?pwd=") + FakeGame::kPwd).body,
            "Cleared Lua script cache.");
  HttpAnswer cleared = proxy.get("/main.php");
  EXPECT_CONTAINS(cleared.body, FakeGame::pageFor("/main.php"));
  EXPECT_LACKS(cleared.body, blocked);
  // Nothing of the blocked pages reached the game server.
  for (const std::string& line : game.requestLines()) EXPECT_LACKS(line, "/block.php");
}

}  // namespace
}  // namespace brassvane::server::pipeline_testing
