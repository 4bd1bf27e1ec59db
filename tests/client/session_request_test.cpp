// The session request over a real connection manager and a scripted server:
// returning before anything is written, one result for every reader, status
// slots and their fetches, redirects (relative, absolute, the bound), cookies and
// the http-log.txt line.
#include "client/session_request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "client/connection_manager.h"
#include "client/one_shot.h"
#include "core/errors.h"
#include "support/pipeline_server.h"
#include "support/temp_dir.h"

namespace brassvane::client {
namespace {

using testing::ScriptedReply;
using testing::ScriptedRequest;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// Upper bound for each wait on a status fetch. The waits are asserted, so a fetch that never
// finishes fails the test instead of hanging it.
constexpr auto kDeadline = 20s;
// The session's own cookie. Handlers hand out other cookies, such as fresh=1, so a check of the
// Cookie header shows which of the two was sent.
constexpr const char* kCookie = "PHPSESSID=abc";

ScriptedReply page(int code, const std::string& body, const std::vector<std::string>& headers = {}) {
  return {ScriptedServer::response(code, body, headers)};
}

// The status getter the API layer installs, over this test's status path: the
// slot current when it is called; fetched once, by the first reader.
StatusRead testStatusGetter(const RefType& ref, const std::string& label) {
  // The fetch is itself an httpreq, with the refresh flag false. With true, each status fetch
  // would open a slot of its own and so call for another fetch.
  return statusSlotReader(ref, label, [](const RefType& r) {
    return httpreq(r, uriFromString("/api.php?what=status"), std::nullopt, false).page().text;
  });
}

// Each test sets handler_ if it needs special answers, calls start(), then sends requests built
// with ref(). The server, the logs and the session live for the whole test, while the connection
// manager may be started and stopped once per table row.
class SessionRequestTest : public ::testing::Test {
 protected:
  SessionRequestTest()
      : server_([this](const ScriptedRequest& r) { return handle(r); }) {
    globals_->httpLog = std::make_shared<LogFile>(dir_.file("http-log.txt"));
  }
  ~SessionRequestTest() override {
    // channel_ is null when a test never called start(). Tests that loop over rows have already
    // stopped the last channel, so this can be a second stop on it.
    if (channel_) channel_->stop();
  }

  // Status requests answer "status" and where they were served; every other
  // path its own name, unless the test set a handler.
  ScriptedReply handle(const ScriptedRequest& r) {
    {
      // The handler runs with the lock held, so a test that swaps handler_ between rows waits for
      // a running call to end. A handler must not take handler_mu_ itself.
      std::lock_guard lock(handler_mu_);
      if (handler_) return handler_(r);
    }
    // Connection number and request index both count from 0: "status@0#1" was answered on
    // connection 0 as the request with index 1.
    std::string where = "@" + std::to_string(r.connection) + "#" + std::to_string(r.index);
    // A prefix test, because the path includes the query, as in "/api.php?what=status".
    if (r.path.rfind("/api.php", 0) == 0) return page(200, "status" + where);
    return page(200, r.path + where);
  }

  // Overwrites channel_, and the destructor stops only the last one. A test that starts one per
  // row therefore stops it at the end of the row.
  void start(ConnectionManagerOptions options = {}) {
    channel_ = startConnectionManager(server_.url(), std::move(options));
  }

  // Builds a new RefType on each call, but the log, globals, session and channel are shared
  // pointers, so separate requests see the same slots. Call start() first: channel_ is taken as it
  // stands at the call.
  RefType ref() const {
    RefType ref;
    // Both log channels are the same queue, so httpLogLines() needs to drain only one.
    ref.logStuff.requestLogChannel = log_;
    ref.logStuff.mainLogChannel = log_;
    ref.globalStuff = globals_;
    ProcessingRefStuff processing;
    processing.rawRequest = httpreq;
    processing.statusGetter = testStatusGetter;
    ref.processingStuff = processing;
    OtherRefStuff other;
    // base() is the server's root. A path such as "/page.php" is resolved against it, which gives
    // the absolute target the server sees.
    other.connection = ConnectionType{kCookie, "test-agent", base(), channel_};
    other.sessionData = session_;
    ref.otherStuff = other;
    return ref;
  }

  Uri base() const { return uriFromString(server_.url("/")); }

  // Runs the queued log actions and gives the lines of http-log.txt.
  std::vector<std::string> httpLogLines() {
    while (auto action = log_->popFor(0ms)) (*action)();
    // Read only after the queue has been emptied, since the queued actions do the writing. The
    // drain does not wait for later actions, so callers finish their request first. A file that
    // does not exist yet gives no lines.
    std::ifstream in(dir_.file("http-log.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The page text, or "failed: " and the failure.
  static std::string pageOutcome(const RequestWaits& waits) {
    // Turning the exception into text lets results be compared as strings. It also keeps it inside
    // the reader threads below, where an escaping exception would end the process.
    try {
      return waits.page().text;
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }

  testing::TempDir dir_;
  std::mutex handler_mu_;
  std::function<ScriptedReply(const ScriptedRequest&)> handler_;
  // Declared after handler_mu_ and handler_, so that both exist before the server can call
  // handle() and are destroyed only after the server is gone.
  ScriptedServer server_;
  std::shared_ptr<LogChannel> log_ = std::make_shared<LogChannel>();
  std::shared_ptr<GlobalRefStuff> globals_ = std::make_shared<GlobalRefStuff>();
  // Holds the current status slot and the last status. It outlives a stopped channel, so a later
  // row starts with the slot an earlier row left.
  std::shared_ptr<SessionDataType> session_ = std::make_shared<SessionDataType>();
  std::shared_ptr<ConnChannel> channel_;
};

TEST_F(SessionRequestTest, ReturnsBeforeAnythingIsWrittenAndEveryReaderGetsTheSameResult) {
  handler_ = [](const ScriptedRequest& r) {
    if (r.path == "/hangup") return ScriptedReply{"", 0ms, true};
    return page(200, "page " + r.path, {"X-Test: 1"});
  };
  // Keeps the connection from opening until both httpreq calls have returned. If httpreq waited
  // for the connection, the test would block here, because the gate is opened only afterwards.
  auto gate = std::make_shared<OneShot<bool>>();
  ConnectionManagerOptions options;
  options.open = [gate](const std::string& address, const Timeouts& timeouts) {
    gate->get();
    return openTCPConnection(address, timeouts);
  };
  start(options);
  RequestWaits ok = httpreq(ref(), uriFromString("/page.php"), std::nullopt, false);
  RequestWaits bad = httpreq(ref(), uriFromString("/hangup"), std::nullopt, false);
  EXPECT_TRUE(server_.requests().empty());  // Returned with the connection not even open.
  gate->setValue(true);
  // Only the start of each outcome is given, because the text after "(exception: " depends on the
  // underlying error.
  const std::pair<RequestWaits*, std::string> rows[] = {
      {&ok, "page /page.php"},
      {&bad, "failed: Network connection error while loading /hangup (exception: "},
  };
  for (const auto& [waits, expected] : rows) {
    SCOPED_TRACE(expected);
    // Sized before the threads start, and each reader writes only its own element, so no lock is
    // needed. The inner block joins the jthreads before the elements are compared.
    std::vector<std::string> seen(4);
    {
      std::vector<std::jthread> readers;
      for (size_t i = 0; i < seen.size(); ++i) {
        readers.emplace_back([&, i] { seen[i] = pageOutcome(*waits); });
      }
    }
    EXPECT_EQ(seen[0].substr(0, expected.size()), expected);
    for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(pageOutcome(*waits), seen[0]);  // Running it again changes nothing.
  }
  PageResult result = ok.page();
  EXPECT_EQ(result.finalUri.toString(), server_.url("/page.php"));
  ASSERT_FALSE(result.headers.empty());
  EXPECT_EQ(result.headers[0], (std::pair<std::string, std::string>{"X-Test", "1"}));
  // A failed request fails its status readers too, not just those who ask for the page.
  EXPECT_THROW(bad.status(), HttpRequestException);
  auto sent = server_.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].target, server_.url("/page.php"));  // Absolute, for the proxy form.
  EXPECT_EQ(sent[0].header("Cookie"), kCookie);
  EXPECT_EQ(sent[0].header("User-Agent"), "test-agent");
}

TEST_F(SessionRequestTest, RefreshingRequestOpensItsSlotAndItsStatusIsReadRightBehindIt) {
  start();
  // Taken before the request, to prove by pointer that a new slot was put in place rather than the
  // old one reused.
  std::shared_ptr<StatusSlot> before = session_->statusCacheVar.get();
  RequestWaits waits = httpreq(ref(), uriFromString("/main.php"), std::nullopt, true);
  std::shared_ptr<StatusSlot> opened = session_->statusCacheVar.get();
  EXPECT_NE(opened, before);  // In place when httpreq returns.
  EXPECT_EQ(waits.page().text, "/main.php@0#0");
  ASSERT_EQ(waits.status(), opened);
  ASSERT_TRUE(opened->waitFetchFinishedFor(kDeadline));
  // The pair is the status text and a label made of "dl:" and the URI of the request that opened
  // the slot. Index 1 on connection 0 shows the fetch came straight after the page.
  EXPECT_EQ(opened->read(), (std::optional<StatusPair>{{"status@0#1", "dl:/main.php"}}));
  auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path, "/api.php?what=status");
  EXPECT_EQ(sent[1].connection, 0);
  // A request without the refresh gets the current slot, already filled.
  RequestWaits plain = httpreq(ref(), uriFromString("/inv.php"), std::nullopt, false);
  EXPECT_EQ(plain.status(), opened);
  EXPECT_EQ(session_->lastStatus.get(), std::optional<std::string>("status@0#1"));
}

TEST_F(SessionRequestTest, EachRefreshingRequestFillsTheSlotItOpened) {
  start();
  RequestWaits a = httpreq(ref(), uriFromString("/a.php"), std::nullopt, true);
  RequestWaits b = httpreq(ref(), uriFromString("/b.php"), std::nullopt, true);
  std::shared_ptr<StatusSlot> slot_a = a.status();
  std::shared_ptr<StatusSlot> slot_b = b.status();
  ASSERT_NE(slot_a, slot_b);
  // The later request's slot is the current one, yet the first request still holds its own, so its
  // readers are not moved to a newer status.
  EXPECT_EQ(session_->statusCacheVar.get(), slot_b);
  for (auto [slot, label] : {std::pair{slot_a, "dl:/a.php"}, std::pair{slot_b, "dl:/b.php"}}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(slot->waitFetchFinishedFor(kDeadline));
    std::optional<StatusPair> held = slot->read();
    ASSERT_TRUE(held.has_value());
    // The index is left open, since the first status may go out before or after the second page.
    // Only the connection is fixed.
    EXPECT_EQ(held->first.rfind("status@0#", 0), 0u);
    EXPECT_EQ(held->second, label);
  }
  EXPECT_NE(slot_a->read()->first, slot_b->read()->first);  // Two fetches, one per slot.
}

TEST_F(SessionRequestTest, ASlotCanBeWaitedOnUntilItsFetchHasFinished) {
  struct Row {
    bool status_fails;
  };
  // The server's request record runs on across rows. Each row sends a page and a status request,
  // so the wait below is for 2 requests in the first row and 4 in the second.
  int row_number = 0;
  for (Row row : {Row{false}, Row{true}}) {
    ++row_number;
    SCOPED_TRACE(row.status_fails ? "fetch fails" : "fetch succeeds");
    {
      // From the second row on the server has already been serving, so the handler is swapped
      // under the lock that handle() takes.
      std::lock_guard lock(handler_mu_);
      handler_ = [&](const ScriptedRequest& r) {
        if (r.path.rfind("/api.php", 0) == 0) {
          return row.status_fails ? ScriptedReply{"", 0ms, true} : page(200, "status ok");
        }
        return page(200, "page");
      };
    }
    start();
    server_.setAnswerBudget(1);  // The page only; the status answer is held.
    ::testing::internal::CaptureStdout();
    RequestWaits waits = httpreq(ref(), uriFromString("/main.php"), std::nullopt, true);
    EXPECT_EQ(waits.page().text, "page");
    std::shared_ptr<StatusSlot> slot = waits.status();
    server_.waitForRequests(2 * row_number);  // The status request is out.
    // The request has arrived but its answer is held back, so the fetch must still count as
    // pending. Lifting the budget afterwards lets it finish.
    EXPECT_TRUE(slot->fetchPending());
    server_.setAnswerBudget(std::nullopt);
    ASSERT_TRUE(slot->waitFetchFinishedFor(kDeadline));
    // Taken after the wait, so that the line a failing fetch prints is already in the capture.
    std::string console = ::testing::internal::GetCapturedStdout();
    if (row.status_fails) {
      // A failed fetch still counts as finished: waiters are released and find the slot empty.
      EXPECT_EQ(slot->read(), std::nullopt);
      EXPECT_NE(console.find("status retrieval connection error: Network connection error while "
                             "loading /api.php"),
                std::string::npos)
          << console;
    } else {
      EXPECT_EQ(slot->read(), (std::optional<StatusPair>{{"status ok", "dl:/main.php"}}));
    }
    channel_->stop();
  }
}

TEST_F(SessionRequestTest, RelativeRedirectIsFollowedOnTheSameConnection) {
  handler_ = [](const ScriptedRequest& r) {
    if (r.path == "/start.php") {
      return page(302, "moved", {"Location: game.php", "X-Other: 1", "Set-Cookie: fresh=1; path=/"});
    }
    if (r.path.rfind("/api.php", 0) == 0) return page(200, "status");
    return page(200, "game page", {"X-Game: 2"});
  };
  start();
  RequestWaits waits = httpreq(ref(), uriFromString("/start.php"), std::nullopt, true);
  PageResult result = waits.page();
  EXPECT_EQ(result.text, "game page");
  EXPECT_EQ(result.finalUri.toString(), server_.url("/game.php"));
  // Headers of both answers, in order. The redirect adds only its Location and Set-Cookie, so
  // X-Other and its Content-Length are gone. The 9 is the length of "game page".
  HeaderPairs expected = {{"Location", "game.php"},
                          {"Set-Cookie", "fresh=1; path=/"},
                          {"X-Game", "2"},
                          {"Content-Length", "9"}};
  EXPECT_EQ(result.headers, expected);
  // The nested request's own slot, opened after the first one.
  std::shared_ptr<StatusSlot> slot = waits.status();
  EXPECT_EQ(slot, session_->statusCacheVar.get());
  ASSERT_TRUE(slot->waitFetchFinishedFor(kDeadline));
  // The label uses the Location text as sent, so there is no leading slash, unlike "dl:/main.php"
  // for a request made by path.
  EXPECT_EQ(slot->read()->second, "dl:game.php");
  for (const ScriptedRequest& r : server_.requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.connection, 0);
    EXPECT_EQ(r.header("Cookie"), kCookie);  // The session's own cookie, not the new one.
  }
}

// A redirect within the session is chained on its own request's answer: no
// thread is started to wait for it, however many follow one another.
TEST_F(SessionRequestTest, RedirectsWithinTheSessionStartNoThread) {
  handler_ = [](const ScriptedRequest& r) {
    if (r.path == "/a.php") return page(302, "moved", {"Location: b.php"});
    if (r.path == "/b.php") return page(302, "moved", {"Location: /c.php"});
    return page(200, "end of " + r.path);
  };
  start();
  RequestWaits waits = httpreq(ref(), uriFromString("/a.php"), std::nullopt, false);
  PageResult result = waits.page();
  EXPECT_EQ(result.text, "end of /c.php");
  EXPECT_EQ(result.finalUri.toString(), server_.url("/c.php"));
  // Each hop adds its Location in the order followed, and the last page adds its Content-Length:
  // "end of /c.php" is 13 bytes.
  HeaderPairs expected = {{"Location", "b.php"}, {"Location", "/c.php"}, {"Content-Length", "13"}};
  EXPECT_EQ(result.headers, expected);
  EXPECT_EQ(channel_->requestThreads().size(), 0u);
}

TEST_F(SessionRequestTest, AbsoluteRedirectIsOneShotAndCarriesTheCookieOnlyToTheGameServer) {
  ScriptedServer other([](const ScriptedRequest& r) { return page(200, "other " + r.path); });
  struct Row {
    std::string location;
    const ScriptedServer* target;
    std::optional<std::string> cookie;
    // Equals location unless a row gives it. Only the last row does, since its location lacks the
    // scheme that the final URI has.
    std::string final_uri = location;
  };
  const std::string other_absolute = other.url("/elsewhere.php");
  const Row rows[] = {
      {server_.url("/elsewhere.php"), &server_, "fresh=1"},
      {other_absolute, &other, std::nullopt},
      // A reference with an authority of its own names another server too.
      {other_absolute.substr(other_absolute.find("//")), &other, std::nullopt, other_absolute},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    {
      std::lock_guard lock(handler_mu_);
      handler_ = [&](const ScriptedRequest& r) {
        if (r.path == "/start.php") {
          return page(302, "moved", {"Set-Cookie: fresh=1; path=/", "Location: " + row.location});
        }
        return page(200, "other " + r.path, {"X-Here: 1"});
      };
    }
    start();
    std::shared_ptr<StatusSlot> current = session_->statusCacheVar.get();
    // The other server also keeps its requests across rows, so each row compares the growth: 0
    // when the hop goes to the game server, 1 otherwise.
    const size_t other_before = other.requests().size();
    ::testing::internal::CaptureStdout();
    RequestWaits waits = httpreq(ref(), uriFromString("/start.php"), std::nullopt, false);
    PageResult result = waits.page();
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.text, "other /elsewhere.php");
    EXPECT_EQ(other.requests().size(), other_before + (row.target == &other ? 1 : 0));
    EXPECT_EQ(result.finalUri.toString(), row.final_uri);
    // Unlike a redirect within the session, the redirecting answer's Location is not carried into
    // the result.
    for (const auto& [name, value] : result.headers) EXPECT_NE(name, "Location");
    EXPECT_EQ(waits.status(), current);
    EXPECT_NE(console.find("set-cookie_pipe: fresh\n"), std::string::npos) << console;
    const ScriptedRequest hop = row.target->requests().back();
    EXPECT_EQ(hop.path, "/elsewhere.php");
    EXPECT_NE(hop.connection, row.target == &server_ ? 0 : -1);  // Its own connection.
    EXPECT_EQ(hop.headerLines.at(0), "Connection: close");
    // The game server gets the cookie the redirect just set, not the session's own. For another
    // server the header must be missing altogether.
    EXPECT_EQ(hop.header("Cookie"), row.cookie);
    channel_->stop();
  }
}

TEST_F(SessionRequestTest, AtMostTwentyRedirectsRelativeAndAbsoluteTogether) {
  struct Row {
    int relative;  // Hops /r0 -> /r1 ... answered with relative Locations.
    int total;     // Redirecting answers in all; the rest are absolute.
    bool succeeds;
  };
  // With 20 in all, /r0 to /r19 redirect and /r20 answers "arrived". With 21, /r20 redirects as
  // well and the bound is hit. The rows with 5 relative hops switch to absolute ones at /r5, which
  // shows that both kinds share one count.
  const Row rows[] = {
      {20, 20, true}, {21, 21, false}, {0, 20, true}, {0, 21, false}, {5, 21, false}, {5, 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.relative) + " relative of " + std::to_string(row.total));
    {
      std::lock_guard lock(handler_mu_);
      handler_ = [&](const ScriptedRequest& r) {
        int n = std::stoi(r.path.substr(2));
        if (n >= row.total) return page(200, "arrived");
        std::string next = "/r" + std::to_string(n + 1);
        // For /r3 the next hop is "/r4". The relative form drops the slash and sends "r4", the
        // absolute one puts the server's URL in front.
        return page(302, "", {"Location: " + (n < row.relative ? next.substr(1) : server_.url(next))});
      };
    }
    size_t before = server_.requests().size();
    start();
    RequestWaits waits = httpreq(ref(), uriFromString("/r0"), std::nullopt, false);
    std::string first = pageOutcome(waits);
    EXPECT_EQ(pageOutcome(waits), first);
    if (row.succeeds) {
      EXPECT_EQ(first, "arrived");
    } else {
      EXPECT_EQ(first, "failed: InternalError \"Too many redirects (more than 20)\"");
      EXPECT_THROW(waits.status(), InternalError);
    }
    // The first request and 20 hops, in every row: the 21st redirect is refused without being
    // sent. The count comes after the second pageOutcome, so it also shows that reading again
    // sends nothing.
    EXPECT_EQ(server_.requests().size() - before, 21u);
    channel_->stop();
  }
}

TEST_F(SessionRequestTest, ThreeSetCookieHeadersGiveOneConsoleLineWithTheNameOnly) {
  handler_ = [](const ScriptedRequest&) {
    return page(200, "hi", {"Set-Cookie: first=secret1; path=/", "Set-Cookie: second=secret2",
                            "Set-Cookie: third=secret3"});
  };
  start();
  ::testing::internal::CaptureStdout();
  PageResult result = httpreq(ref(), uriFromString("/main.php"), std::nullopt, false).page();
  std::string console = ::testing::internal::GetCapturedStdout();
  // An exact match, so neither a cookie value nor a second line can appear.
  EXPECT_EQ(console, "set-cookie_pipe: first\n");
  // The result still holds all three headers with their values, in the order sent; only the
  // console is cut down.
  HeaderPairs cookies;
  for (const auto& pair : result.headers) {
    if (pair.first == "Set-Cookie") cookies.push_back(pair);
  }
  EXPECT_EQ(cookies, (HeaderPairs{{"Set-Cookie", "first=secret1; path=/"},
                                  {"Set-Cookie", "second=secret2"},
                                  {"Set-Cookie", "third=secret3"}}));
}

TEST_F(SessionRequestTest, HttpLogLineNamesTheRequestAndMasksThePassword) {
  start();
  struct Row {
    const char* uri;
    OptParams fields;
    std::string ending;
  };
  const Row rows[] = {
      {"/main.php", std::nullopt, "] /main.php"},
      {"/login.php", Params{{"loginname", "me"}, {"password", "hunter2"}},
       "] /login.php [(\"loginname\",\"me\"),(\"password\",\"...\")]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    // The log file grows from row to row, so each request is checked to add exactly one line, and
    // that line is the last.
    size_t before = httpLogLines().size();
    httpreq(ref(), uriFromString(row.uri), row.fields, false).page();
    std::vector<std::string> lines = httpLogLines();
    ASSERT_EQ(lines.size(), before + 1);
    const std::string& line = lines.back();
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    ASSERT_GE(line.size(), row.ending.size());
    // The bracketed front part holds a time and a duration, which vary. The end is compared in
    // full and the front only by its fixed pieces.
    EXPECT_EQ(line.substr(line.size() - row.ending.size()), row.ending) << line;
    EXPECT_EQ(line.substr(0, 1), "[");
    EXPECT_NE(line.find(" UTC"), std::string::npos);
    EXPECT_NE(line.find("ms]"), std::string::npos);
  }
  // The masking applies to the log alone: the server receives the real password in the form body.
  EXPECT_EQ(server_.requests().back().body, "loginname=me&password=hunter2");
}

TEST_F(SessionRequestTest, RedirectsWithoutAUsableLocation) {
  struct Row {
    std::string answer;
    std::string outcome;
    std::string console;
  };
  // A 304 is treated as a redirect, so without a Location it fails. A Location with a space is
  // reported on the console and still followed, with the space turned into "+", as the echoed path
  // shows.
  const Row rows[] = {
      {"304", "failed: InternalError \"Error parsing redirect: No location header\"", ""},
      {"space", "/a+b.php", "parse failure, invalid URL from server: \"/a b.php\"\n"},
  };
  handler_ = [](const ScriptedRequest& r) {
    if (r.path == "/304") return page(304, "");
    if (r.path == "/space") return page(302, "", {"Location: /a b.php"});
    return page(200, r.path);
  };
  start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    ::testing::internal::CaptureStdout();
    std::string got =
        pageOutcome(httpreq(ref(), uriFromString("/" + row.answer), std::nullopt, false));
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, row.outcome);
    EXPECT_EQ(console, row.console);
  }
}

}  // namespace
}  // namespace brassvane::client
