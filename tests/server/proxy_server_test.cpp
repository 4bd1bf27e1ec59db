// The proxy server run in the test process with handlers, connection managers
// and database registries of the test's own.
#include "server/proxy_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/connection_manager.h"
#include "core/errors.h"
#include "server/response.h"
#include "server/shutdown_secret.h"
#include "server_harness.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace brassvane::server {
namespace {

using testing::roundTrip;
using testing::getRequest;
using testing::InProcessServer;
using testing::framedAnswer;
using testing::plainAnswer;
using testing::RawClient;

// What the handlers saw, in the order they were called.
struct Seen {
  std::string kind;  // "page" or "chat"
  Uri uri;
  OptParams fields;
  RefType context;
};

using testing::Gate;

// Shared between the server's threads, which write through the handlers, and the test thread,
// which waits on it. A Recorder must be declared before the server so that it is destroyed after
// it, because the handlers hold a reference to it.
class Recorder {
 public:
  void add(Seen seen) {
    {
      // The inner block releases the mutex before the notify, so a woken waiter does not run
      // straight into a lock that is still held.
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
    cv_.notify_all();
  }
  // Returns once at least n requests have been recorded. After 10 seconds it reports a failure but
  // still returns what there is, so a caller that indexes the result should check its size first.
  // With n of 0 it returns at once and serves as a plain snapshot.
  std::vector<Seen> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    EXPECT_TRUE(ok) << "handlers saw " << seen_.size() << " of " << n << " requests";
    // The copy is made while the lock is still held, so later requests cannot change the vector a
    // test is looking at.
    return seen_;
  }
  void addStarted(const std::string& address) {
    {
      std::lock_guard lock(mu_);
      started.push_back(address);
    }
    cv_.notify_all();
  }
  // Waits on the same condition variable as waitFor; both kinds of event notify all waiters, and
  // each waiter tests its own predicate again.
  void waitStarted(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() >= n; }));
  }
  // Connection managers started, by address, in order.
  std::vector<std::string> started;
  std::vector<std::string> events;  // Shutdown order.
  // Public because tests and handlers lock it themselves to touch started and events. It is not
  // recursive: calling add, addStarted, waitFor or waitStarted while holding it would deadlock,
  // and so would holding it during a round trip whose handler records something.
  std::mutex mu_;

 private:
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A distinct stand-in handle per started manager; never used as a channel.
std::shared_ptr<client::ConnChannel> fakeChannel(size_t n) {
  // The aliasing constructor below shares ownership of this number while pointing at an invented
  // address, so the address is never deleted or dereferenced.
  auto owner = std::make_shared<size_t>(n);
  // shared_ptr equality compares only the stored pointer, so two separate calls with the same n
  // are equal. For example n = 1 gives 0x1010 and n = 2 gives 0x1020, which lets a test name the
  // manager it expects.
  return std::shared_ptr<client::ConnChannel>(
      owner, reinterpret_cast<client::ConnChannel*>(static_cast<uintptr_t>(0x1000 + 16 * n)));
}

// Builds parts whose handlers echo the kind and the URI, so an answer shows which queue a request
// went through. Each lambda that records captures rec by reference. Tests replace single members
// before handing the parts to the server.
ServerParts recordingParts(Recorder& rec) {
  ServerParts parts;
  parts.requestHandler = [&rec](const Uri& uri, const OptParams& fields, const RefType& ref) {
    // Recorded before the possible throw, so a failing request counts towards waitFor as well.
    rec.add({"page", uri, fields, ref});
    if (uri.path == "/fail") throw InternalError("handler failed: \"quoted\"");
    return makeHtmlResponse("page " + uri.toString(), {});
  };
  parts.chatHandler = [&rec](const Uri& uri, const OptParams& fields, const RefType& ref) {
    rec.add({"chat", uri, fields, ref});
    return makeOkResponse("chat " + uri.toString(), {});
  };
  parts.updateDataFiles = [] {};
  parts.launchBrowser = [](int) {};
  // The handle is numbered by how many managers have been started so far: the first gets
  // fakeChannel(1), the second fakeChannel(2).
  parts.startConnectionManager = [&rec](const std::string& address) {
    rec.addStarted(address);
    // Taken only after addStarted has returned, since that call locks the same mutex itself.
    std::lock_guard lock(rec.mu_);
    return fakeChannel(rec.started.size());
  };
  parts.makeDatabases = [&rec] {
    DatabaseRegistries r;
    r.withLogDatabaseFile = [](const std::string&, DbAction) {};
    r.withStateDatabaseFile = [](const std::string&, DbAction) {};
    // Leaves a mark in events, so that a test can check the draining comes after the last handled
    // request.
    r.drainAndStop = [&rec](std::chrono::milliseconds) {
      std::lock_guard lock(rec.mu_);
      rec.events.push_back("databases drained");
    };
    return r;
  };
  return parts;
}

// A file that cannot be opened gives an empty string rather than an exception, so a missing log
// shows up as a failed search in the caller.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProxyServerTest, OwnPathsAndShutdownKeys) {
  Recorder rec;
  InProcessServer server(recordingParts(rec));
  ASSERT_GT(server.port(), 0);
  const std::string secret = server.secret();
  std::string upper = secret;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, secret);  // 32 hex digits hold a letter but in rare draws.

  struct Row {
    std::string request;
    std::string answer;
  };
  // The rows cover a method, query and body that make no difference to the alive path, then keys
  // that are absent, misnamed, wrong, in the wrong case or one character short.
  const std::vector<Row> rows = {
      {getRequest("/brassvane-test"), plainAnswer(200, "Brassvane is alive.")},
      {"POST /brassvane-test?x=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\na=b",
       plainAnswer(200, "Brassvane is alive.")},
      {getRequest("/brassvane-shutdown"), plainAnswer(200, "Denied.")},
      {getRequest("/brassvane-shutdown?other=1"), plainAnswer(200, "Denied.")},
      {getRequest("/brassvane-shutdown?secretkey=wrong"), plainAnswer(200, "Denied.")},
      {getRequest("/brassvane-shutdown?secretkey=" + upper), plainAnswer(200, "Denied.")},
      {getRequest("/brassvane-shutdown?secretkey=" + secret.substr(1)), plainAnswer(200, "Denied.")},
      // Only the first secretkey pair counts.
      {getRequest("/brassvane-shutdown?secretkey=x&secretkey=" + secret), plainAnswer(200, "Denied.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    EXPECT_EQ(roundTrip(server.port(), row.request), row.answer);
  }
  // Denied keys stopped nothing, and nothing went to the handlers.
  EXPECT_EQ(roundTrip(server.port(), getRequest("/brassvane-test")),
            plainAnswer(200, "Brassvane is alive."));
  EXPECT_EQ(server.shutDown(), plainAnswer(200, "Closing."));
  EXPECT_EQ(server.join(), nullptr);
  // Once the server is gone a connection may be refused outright or accepted and then closed
  // without data; either passes, and only a real answer fails.
  RawClient after(server.port());
  EXPECT_FALSE(after.connected() && !after.readAll().empty());
}

// The error text is quoted inside the body, so the quotes in the handler's message must come out
// escaped with backslashes.
TEST(ProxyServerTest, FailingHandlerGivesTheExactErrorAnswerAndTheNextRequestRuns) {
  Recorder rec;
  InProcessServer server(recordingParts(rec));
  EXPECT_EQ(roundTrip(server.port(), getRequest("/fail")),
            plainAnswer(500, "Error:\n\nInternalError \"handler failed: \\\"quoted\\\"\""));
  EXPECT_EQ(roundTrip(server.port(), getRequest("/next.php")),
            framedAnswer(200,
                         "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n",
                         "page /next.php"));
  // A chat answer with no headers of its own still says where it ends.
  EXPECT_EQ(roundTrip(server.port(), getRequest("/favicon.ico")),
            framedAnswer(200, "", "chat /favicon.ico"));
  // The page worker logged both requests, the failing one included.
  server.shutDown();
  // The logs are read only after the join, when no server thread can still be writing to them.
  ASSERT_EQ(server.join(), nullptr);
  std::string retrievals = readFile(server.dir().path() / "files-downloaded.txt");
  EXPECT_NE(retrievals.find("\"proxy:/fail\"  Nothing\n"), std::string::npos) << retrievals;
  EXPECT_NE(retrievals.find("\"proxy:/next.php\"  Nothing\n"), std::string::npos) << retrievals;
  std::string timing = readFile(server.dir().path() / "timing-log.txt");
  EXPECT_NE(timing.find("request: /fail\n"), std::string::npos) << timing;
}

TEST(ProxyServerTest, RequestsReachTheirQueueWithTheirContext) {
  Recorder rec;
  // Both variables are set before the server is constructed and, being declared earlier, are
  // restored only after it has been destroyed.
  testing::ScopedEnv server_env("BRASSVANE_SERVER", "http://game.test:8080/");
  testing::ScopedEnv proxy_env("BRASSVANE_USE_PROXY_SERVER", nullptr);
  InProcessServer server(recordingParts(rec));
  struct Row {
    std::string request;
    std::string kind;
    // The URI as the handler should see it, which differs from the request target when that begins
    // with several slashes.
    std::string forwarded;
    OptParams fields;
  };
  // Ends just before the length, so each row supplies its own length and body: "6" goes with the
  // six bytes of "a=1&b&".
  const std::string post_head = "POST /login.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: ";
  // Chat paths match case-sensitively, so /Favicon.ico is a page. Leading slashes shrink to one
  // while the inner pair in /a//b stays. In the form bodies %41 decodes to A and + to a space, a
  // name without = gets an empty value, a trailing & adds no field, and an empty body gives no
  // fields at all.
  const std::vector<Row> rows = {
      {getRequest("/favicon.ico"), "chat", "/favicon.ico", std::nullopt},
      {getRequest("/newchatmessages.php?lasttime=5"), "chat", "/newchatmessages.php?lasttime=5",
       std::nullopt},
      {"POST /submitnewchat.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\ngraf=%41+",
       "chat",
       "/submitnewchat.php", Params{{"graf", "A "}}},
      {getRequest("/Favicon.ico"), "page", "/Favicon.ico", std::nullopt},
      {getRequest("///game.php?x=1"), "page", "/game.php?x=1", std::nullopt},
      {getRequest("/a//b"), "page", "/a//b", std::nullopt},
      {post_head + "0\r\n\r\n", "page", "/login.php", std::nullopt},
      {post_head + "6\r\n\r\na=1&b&", "page", "/login.php", Params{{"a", "1"}, {"b", ""}}},
  };
  // Requests go one at a time, each answered before the next is sent, so entry i of the recorder
  // belongs to row i.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].request);
    std::string answer = roundTrip(server.port(), rows[i].request);
    EXPECT_NE(answer.find("\r\n\r\n" + rows[i].kind + " " + rows[i].forwarded), std::string::npos)
        << answer;
    std::vector<Seen> seen = rec.waitFor(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    const Seen& s = seen[i];
    EXPECT_EQ(s.kind, rows[i].kind);
    EXPECT_EQ(s.uri.toString(), rows[i].forwarded);
    EXPECT_EQ(s.fields, rows[i].fields);
    const bool chat = rows[i].kind == "chat";
    const RefType& ref = s.context;
    // The optional must be present and hold false; an empty optional would not compare equal.
    EXPECT_EQ(ref.stateLoaded, std::optional<bool>(false));
    EXPECT_FALSE(ref.processingStuff.has_value());
    // A page logs its request to the main channel, so the two are equal; a chat request has a
    // separate request channel. For a chat row the comparison must therefore be false, for a page
    // row true.
    EXPECT_EQ(ref.logStuff.mainLogChannel == ref.logStuff.requestLogChannel, !chat);
    ASSERT_TRUE(ref.otherStuff.has_value());
    EXPECT_EQ(ref.otherStuff->connection.serverBaseUri.toString(), "http://game.test:8080/");
    EXPECT_FALSE(ref.otherStuff->connection.cookie.has_value());
  }
  // One session (no cookie): page manager first, then chat.
  std::vector<Seen> seen = rec.waitFor(rows.size());
  // Two entries after eight requests show that both managers are started once per session and then
  // reused.
  ASSERT_EQ(rec.started, (std::vector<std::string>{"http://game.test:8080/", "http://game.test:8080/"}));
  // Row 0 is a chat request and row 3 a page. The chat handle is number 2 although chat came
  // first, because the page manager is started before the chat manager.
  EXPECT_EQ(seen[0].context.otherStuff->connection.connectionHandle, fakeChannel(2));
  EXPECT_EQ(seen[3].context.otherStuff->connection.connectionHandle, fakeChannel(1));
}

TEST(ProxyServerTest, UserAgentForTheGameServer) {
  Recorder rec;
  InProcessServer server(recordingParts(rec));
  const std::string base = "brassvane/3.0-release-candidate-3 (linux)";
  const std::string suffix = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  struct Row {
    std::string header;
    std::string agent;
  };
  // The suffix is added only when the browser's header contains Safari but not Chrome, and the
  // match is case-sensitive, so "a safari" gets none. Without a header the agent is the base
  // alone, with no trailing space.
  const std::vector<Row> rows = {
      {"", base},
      {"User-Agent: Mozilla Safari/605\r\n", base + " Mozilla Safari/605" + suffix},
      {"User-Agent: Chrome/99 Safari/537\r\n", base + " Chrome/99 Safari/537"},
      {"User-Agent: a safari\r\n", base + " a safari"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].header);
    // The answer is ignored; only the context passed to the handler matters here.
    roundTrip(server.port(), getRequest("/ua.php", rows[i].header));
    std::vector<Seen> seen = rec.waitFor(i + 1);
    EXPECT_EQ(seen[i].context.otherStuff->connection.userAgent, rows[i].agent);
  }
}

TEST(ProxyServerTest, EachSessionGetsItsOwnTwoConnectionManagers) {
  Recorder rec;
  testing::ScopedEnv server_env("BRASSVANE_SERVER", "http://game.test/");
  testing::ScopedEnv proxy_env("BRASSVANE_USE_PROXY_SERVER", nullptr);
  InProcessServer server(recordingParts(rec));
  // Counts requests over all calls of the lambda below, so each call waits for its own request and
  // not for an earlier one.
  size_t requests = 0;
  // Sends one request and returns the connection handle its handler was given. Taking the last
  // entry is right only because the calls never overlap.
  auto handles = [&](const std::string& cookie_header, const std::string& path) {
    roundTrip(server.port(), getRequest(path, cookie_header));
    std::vector<Seen> seen = rec.waitFor(++requests);
    return seen.back().context.otherStuff->connection.connectionHandle;
  };
  // The session cookie is found among other cookies, whether it stands last or first, so this
  // request and the next must share a handle.
  auto a_page = handles("Cookie: x=1; PHPSESSID=abc\r\n", "/a.php");
  auto a_again = handles("Cookie: PHPSESSID=abc; y=2\r\n", "/a.php");
  auto a_chat = handles("Cookie: PHPSESSID=abc\r\n", "/favicon.ico");
  auto b_page = handles("Cookie: PHPSESSID=def\r\n", "/b.php");
  auto none_page = handles("", "/c.php");
  auto twice_page = handles("Cookie: PHPSESSID=abc; PHPSESSID=abc\r\n", "/d.php");
  EXPECT_EQ(a_page, a_again);
  EXPECT_NE(a_page, a_chat);
  EXPECT_NE(a_page, b_page);
  EXPECT_NE(b_page, none_page);
  // Two PHPSESSID entries count as none.
  EXPECT_EQ(twice_page, none_page);
  {
    // The lock sits in its own block because the next call of handles needs the same mutex, both
    // in the handler and in waitFor.
    std::lock_guard lock(rec.mu_);
    EXPECT_EQ(rec.started.size(), 6u);  // Three sessions, two managers each.
  }
  // Under another connection address the same cookie is another session.
  testing::ScopedEnv proxied("BRASSVANE_USE_PROXY_SERVER", "127.0.0.1:3128");
  // The variable changed while the server was running, so this also shows that the connection
  // address is worked out anew for later requests.
  auto proxied_page = handles("Cookie: PHPSESSID=abc\r\n", "/a.php");
  EXPECT_NE(proxied_page, a_page);
  std::lock_guard lock(rec.mu_);
  // Six managers from before plus the two of the new session.
  ASSERT_EQ(rec.started.size(), 8u);
  EXPECT_EQ(rec.started[6], "proxy://127.0.0.1:3128/");
}

TEST(ProxyServerTest, IdleAndSlowConnectionsDelayNoOneAndPagesGoInOrderOfCompleteReads) {
  Recorder rec;
  InProcessServer server(recordingParts(rec));
  RawClient idle(server.port());  // Sends nothing, like a speculative connection.
  RawClient slow(server.port());
  slow.send("GET /first-started.php HTTP/1.1\r\nHost: localhost\r\n");  // Head not complete yet.
  // An answer here, with two unfinished connections open, shows that reading them does not block
  // the accepting of others.
  EXPECT_EQ(roundTrip(server.port(), getRequest("/brassvane-test")),
            plainAnswer(200, "Brassvane is alive."));
  RawClient quick(server.port());
  quick.send(getRequest("/completed-first.php"));
  EXPECT_NE(quick.readAll().find("page /completed-first.php"), std::string::npos);
  // The empty line completes the head, and only now can the request be queued.
  slow.send("\r\n");
  EXPECT_NE(slow.readAll().find("page /first-started.php"), std::string::npos);
  std::vector<Seen> seen = rec.waitFor(2);
  // The slow client connected and began sending first, yet comes second, since the order is set by
  // when each request was complete.
  EXPECT_EQ(seen[0].uri.path, "/completed-first.php");
  EXPECT_EQ(seen[1].uri.path, "/first-started.php");
}

// A request read by the accepting thread leaves the wait for its answer to a
// connection thread: while the worker holds one page, other connections are
// served, and pages queued behind it are answered in turn once it is done.
TEST(ProxyServerTest, APageInProgressHoldsUpNoOtherConnection) {
  Recorder rec;
  Gate gate;
  ServerParts parts = recordingParts(rec);
  // Copied before the member is replaced, and then captured by value: going through
  // parts.requestHandler would call the new handler again, and parts is moved from below.
  auto record = parts.requestHandler;
  parts.requestHandler = [&, record](const Uri& uri, const OptParams& fields, const RefType& ref) {
    if (uri.path == "/held.php") {
      // arrive tells the test that the worker is inside this page, and wait then keeps it there
      // until the test opens the gate.
      gate.arrive();
      gate.wait();
    }
    return record(uri, fields, ref);
  };
  InProcessServer server(std::move(parts));
  RawClient held(server.port());
  held.send(getRequest("/held.php"));
  // Without this wait the other requests could be served before the worker had picked up the held
  // page, and the test would prove nothing.
  gate.waitArrived();
  // Each client is held by pointer so that its connection stays open, and its object stays in
  // place, while the vector grows.
  std::vector<std::unique_ptr<RawClient>> behind;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(roundTrip(server.port(), getRequest("/brassvane-test")),
              plainAnswer(200, "Brassvane is alive."));
    behind.push_back(std::make_unique<RawClient>(server.port()));
    behind.back()->send(getRequest("/behind" + std::to_string(i) + ".php"));
  }
  // Must come before the reads below; a closed gate would leave both the worker and this thread
  // waiting.
  gate.open();
  EXPECT_NE(held.readAll().find("page /held.php"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(behind[i]->readAll().find("page /behind" + std::to_string(i) + ".php"),
              std::string::npos);
  }
}

// Whatever part of a request a browser sends and then holds back, the
// accepting thread never waits on it: twenty such connections at once delay no
// one's request.
TEST(ProxyServerTest, ConnectionsHoldingBackPartOfARequestDelayNoOne) {
  Recorder rec;
  InProcessServer server(recordingParts(rec));
  const std::vector<std::string> held_back = {
      "\r\n\r\nGET /brassvane-test HTTP/1.1\r\nHost: localhost\r\n",
      "\r\n\r\n",
      "\n\nGET /a.php HTTP/1.1\nHost: localhost\n",
      "POST /a.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc",
      "POST /a.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "POST /a.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
  };
  for (const std::string& bytes : held_back) {
    SCOPED_TRACE(bytes);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 20; ++i) {
      held.push_back(std::make_unique<RawClient>(server.port()));
      held.back()->send(bytes);
    }
    RawClient probe(server.port());
    probe.send(getRequest("/brassvane-test"));
    pollfd answered{probe.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 5000), 1) << "no answer within 5 s";
    EXPECT_EQ(probe.readAll(), plainAnswer(200, "Brassvane is alive."));
  }
}

TEST(ProxyServerTest, MalformedRequestsLeaveTheServerServing) {
  Recorder rec;
  // Held by pointer so that capturing can end before the checks, while still starting before the
  // server prints anything.
  auto out = std::make_unique<testing::CapturedStdout>();
  InProcessServer server(recordingParts(rec));
  struct Row {
    std::string name;
    std::string bytes;
    std::string answerStart;  // Empty: nothing is answered.
  };
  // The first row passes an explicit length of 11 because its bytes contain zeros, at which a
  // plain C string would end.
  const std::vector<Row> rows = {
      // A browser speaking TLS to the plain port.
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
      {"bad request target", "GET :: HTTP/1.1\r\n\r\n", ""},
      {"one word", "GET\r\n\r\n", ""},
      {"empty", "", ""},
      {"bad Content-Length", "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", ""},
      {"close mid-body", "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort", ""},
      {"unknown transfer coding", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ""},
      {"64 KB header line",
       "GET /long.php HTTP/1.1\r\nX-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  // Two entries per row: 2 * i is the reply to the malformed bytes, 2 * i + 1 the reply to the
  // ordinary request sent straight after.
  std::vector<std::string> answers;
  for (const Row& row : rows) {
    RawClient c(server.port());
    c.send(row.bytes);
    // Closes only the sending side, so the server sees the end of the input while the reply can
    // still be read. The mid-body row thus ends after 5 of its announced 100 bytes.
    c.shutdownWrite();
    answers.push_back(c.readAll());
    answers.push_back(roundTrip(server.port(), getRequest("/brassvane-test")));
  }
  server.shutDown();
  ASSERT_EQ(server.join(), nullptr);
  std::string console = out->text();
  out.reset();  // Failures below reach the test's output.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(answers[2 * i].substr(0, rows[i].answerStart.size()), rows[i].answerStart);
    // With an empty expected start the prefix check above compares two empty strings and always
    // passes, so silence needs a check of its own.
    if (rows[i].answerStart.empty()) {
      EXPECT_EQ(answers[2 * i], "");
    }
    EXPECT_EQ(answers[2 * i + 1], plainAnswer(200, "Brassvane is alive."));
  }
  EXPECT_NE(console.find("recverror ErrorClosed"), std::string::npos) << console;
  EXPECT_NE(console.find("recverror ErrorParse \"unrecognized Content-Length value abc\""),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("Shutting down."), std::string::npos);
}

TEST(ProxyServerTest, ConnectionWithoutACompleteRequestIsClosedAfterTheLimit) {
  Recorder rec;
  testing::CapturedStdout out;
  ServerParts parts = recordingParts(rec);
  // Shortened so that the test finishes quickly; the value appears again in the console message
  // checked below.
  parts.requestReadLimit = std::chrono::milliseconds(200);
  InProcessServer server(std::move(parts));
  RawClient dribbling(server.port());
  dribbling.send("GET /never-finished.php HTTP/1.1\r\n");
  EXPECT_EQ(dribbling.readAll(), "");  // Closed by the server, well before 10 s.
  server.shutDown();
  ASSERT_EQ(server.join(), nullptr);
  EXPECT_NE(out.text().find("recverror no complete request within 200 ms"), std::string::npos)
      << out.text();
  // Waiting for 0 returns at once with a snapshot, which must show that the unfinished request
  // never reached a handler.
  EXPECT_TRUE(rec.waitFor(0).empty());
}

TEST(ProxyServerTest, LoadingAnswerUntilTheUpdateReturnsThenTheBrowserIsOpened) {
  struct Row {
    const char* launch;  // BRASSVANE_LAUNCH_BROWSER, nullptr: unset.
    bool opened;
  };
  const std::vector<Row> rows = {{nullptr, true}, {"", true}, {"1", true},
                                 {"00", true},    {" 0", true}, {"0", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.launch ? row.launch : "(unset)");
    testing::ScopedEnv launch("BRASSVANE_LAUNCH_BROWSER", row.launch);
    Recorder rec;
    Gate update_may_finish;
    std::atomic<int> opened_port{-1};
    ServerParts parts = recordingParts(rec);
    parts.updateDataFiles = [&] { update_may_finish.wait(); };
    parts.launchBrowser = [&](int port) { opened_port = port; };
    InProcessServer server(std::move(parts), false);
    const std::string loading =
        plainAnswer(503, "Error: Brassvane is still loading data files. Try again in a minute.");
    for (const char* path : {"/brassvane-test", "/brassvane-shutdown", "/game.php"}) {
      EXPECT_EQ(roundTrip(server.port(), getRequest(path)), loading);
    }
    EXPECT_EQ(opened_port.load(), -1);
    update_may_finish.open();
    // The flag is set by the update thread: poll until it is.
    std::string answer;
    testing::eventually(
        [&] { return (answer = roundTrip(server.port(), getRequest("/brassvane-test"))) != loading; });
    EXPECT_EQ(answer, plainAnswer(200, "Brassvane is alive."));
    server.shutDown();
    ASSERT_EQ(server.join(), nullptr);
    EXPECT_EQ(opened_port.load(), row.opened ? server.port() : -1);
    EXPECT_TRUE(rec.waitFor(0).empty());
  }
}

TEST(ProxyServerTest, ShutdownFinishesTheCurrentRequestAnswersTheQueuedAndDrains) {
  Recorder rec;
  Gate release;
  ServerParts parts = recordingParts(rec);
  // Replaced as a whole because the event must be added after the gate opens, while the request
  // must be recorded before it.
  parts.requestHandler = [&](const Uri& uri, const OptParams& fields, const RefType& ref) {
    rec.add({"page", uri, fields, ref});
    if (uri.path == "/slow.php") release.wait();
    // Locked only after the wait. Holding the mutex at the gate would block rec.waitFor(1) in the
    // test thread, which would then never open it.
    std::lock_guard lock(rec.mu_);
    rec.events.push_back("handled " + uri.path);
    return makeHtmlResponse("done " + uri.path, {});
  };
  InProcessServer server(std::move(parts));
  RawClient slow(server.port());
  slow.send(getRequest("/slow.php"));
  rec.waitFor(1);  // The worker is inside the slow request.
  RawClient queued(server.port());
  // A cookie of its own makes this a second session. The slow request has already started two
  // managers, so reaching four shows that this one has been read, even though the worker is busy.
  queued.send(getRequest("/queued.php", "Cookie: PHPSESSID=other\r\n"));
  // Its new session is made once the request has been read.
  rec.waitStarted(4);
  RawClient idle(server.port());  // Cut at shutdown instead of holding it up.
  EXPECT_EQ(server.shutDown(), plainAnswer(200, "Closing."));
  EXPECT_EQ(idle.readAll(), "");  // Once it is cut the server is stopping.
  // Opened only once the idle connection has been cut. Earlier, the worker could finish the slow
  // page and take the queued one before the shutdown had begun.
  release.open();
  EXPECT_NE(slow.readAll().find("done /slow.php"), std::string::npos);
  std::string queued_answer = queued.readAll();
  EXPECT_EQ(queued_answer,
            plainAnswer(500, "Error:\n\nuser error (Brassvane is shutting down.)"));
  ASSERT_EQ(server.join(), nullptr);
  std::lock_guard lock(rec.mu_);
  // No "handled /queued.php" may appear, and the databases are drained only after the running page
  // has finished.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"handled /slow.php", "databases drained"}));
  // The log lines of the finished request are on disk; the refused one has none.
  std::string retrievals = readFile(server.dir().path() / "files-downloaded.txt");
  EXPECT_NE(retrievals.find("\"proxy:/slow.php\""), std::string::npos) << retrievals;
  EXPECT_EQ(retrievals.find("queued"), std::string::npos) << retrievals;
}

TEST(ProxyServerTest, StartUpFailuresLeaveAfterTheTextLogsAreOpen) {
  // A port in use: bind one first.
  const testing::LoopbackListener taken;
  const std::string port = std::to_string(taken.port());

  struct Row {
    std::string port;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {port, "bind 127.0.0.1:" + port + ": Address already in use"},
      {"abc", "user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not \"abc\")"},
      {"", "user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not \"\")"},
      {"65536", "user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not \"65536\")"},
      {"-1", "user error (BRASSVANE_PORT must be a whole number from 0 to 65535, not \"-1\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    Recorder rec;
    testing::TempDir dir;
    testing::ScopedWorkingDirectory cwd(dir.path());
    std::string failure;
    try {
      runproxyserver(recordingParts(rec), row.port);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, row.failure);
    for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
      EXPECT_TRUE(std::filesystem::exists(dir.path() / log)) << log;
    }
    EXPECT_TRUE(rec.started.empty());
  }
}

TEST(ProxyServerTest, PortSetting) {
  struct Row {
    std::string text;
    int port;  // -1: refused.
  };
  // Covers both ends of the range and one step beyond each, trailing characters as in 80x, empty
  // text, and a number too large for any integer type, which must be refused and not wrapped
  // round.
  for (const Row& row : std::vector<Row>{{"8080", 8080}, {"0", 0}, {"65535", 65535},
                                         {"18481", 18481}, {"65536", -1}, {"-1", -1},
                                         {"abc", -1}, {"80x", -1}, {"", -1},
                                         {"99999999999999999999999", -1}}) {
    SCOPED_TRACE(row.text);
    if (row.port >= 0) {
      EXPECT_EQ(parsePort(row.text), row.port);
    } else {
      EXPECT_THROW(parsePort(row.text), UserError);
    }
  }
}

TEST(ShutdownSecretTest, FreshLowerCaseHexComparedExactly) {
  std::string a = makeShutdownSecret();
  std::string b = makeShutdownSecret();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(secretMatches(a, a));
  EXPECT_FALSE(secretMatches(b, a));
  // A prefix of the secret and, on the next line, an extension of it are both refused, so the
  // lengths must agree as well.
  EXPECT_FALSE(secretMatches(a.substr(0, 31), a));
  EXPECT_FALSE(secretMatches(a + "0", a));
  // Equal texts are not enough here: an empty key is refused even against an empty secret.
  EXPECT_FALSE(secretMatches("", ""));
}

}  // namespace
}  // namespace brassvane::server

namespace brassvane::server {
namespace {

// Without a line break find returns npos and the whole answer comes back, so an empty or cut-off
// reply is still usable in a failure message.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A hostile page posting 20 MB or asking for a 30 MB URL: answered 413 or 431
// as soon as the bound is passed, long before the rest has gone out, and the
// next page is served.
TEST(ProxyServerTest, OversizedRequestsAreRefusedBeforeTheRestIsRead) {
  Recorder rec;
  testing::CapturedStdout out;
  InProcessServer server(recordingParts(rec));
  // 20 * 1024 * 1024 is 20971520, the same figure that the first row announces as its
  // Content-Length.
  const size_t kHuge = 20 * 1024 * 1024;
  struct Row {
    std::string name;
    std::string head;    // Sent first.
    std::string filler;  // Then sent again and again, up to kHuge bytes in all.
    std::string status;
  };
  const std::vector<Row> rows = {
      {"a long body", "POST /inv.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20971520\r\n\r\n",
       std::string(64 * 1024, 'a'), "HTTP/1.1 413 "},
      {"a long chunked body",
       "POST /inv.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + std::string(0x10000, 'c') + "\r\n", "HTTP/1.1 413 "},
      {"a long URL", "GET /game.php?x=", std::string(64 * 1024, 'u'), "HTTP/1.1 431 "},
      {"endless headers", "GET /game.php HTTP/1.1\r\n", "X-Filler: " + std::string(1000, 'h') + "\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(server.port());
    std::atomic<size_t> sent{0};
    // Sending runs on its own thread because the server answers before the input ends; this thread
    // has to be reading by then, or a blocked send could hold up the test.
    std::jthread sender([&] {
      // Stops at the first failed send: the server has closed the connection.
      std::string all = row.head;
      while (all.size() < kHuge) all += row.filler;
      size_t off = 0;
      while (off < all.size()) {
        size_t n = std::min<size_t>(64 * 1024, all.size() - off);
        if (!c.sendSome(all.data() + off, n)) break;
        off += n;
        // Updated only after a successful send, so a failed last piece is not counted.
        sent = off;
      }
    });
    std::string answer = c.readAll();
    EXPECT_EQ(answer.substr(0, row.status.size()), row.status) << statusLine(answer);
    // Joined explicitly so that sent has its final value when it is checked.
    sender.join();
    // The text is built to be at least kHuge bytes long, so a sender that got all of it out would
    // fail this check.
    EXPECT_LT(sent.load(), kHuge);  // The server stopped reading long before the end.
    EXPECT_EQ(roundTrip(server.port(), getRequest("/next.php")).find("page /next.php") !=
                  std::string::npos,
              true);
  }
  // Each row adds exactly one ordinary page. Had an oversized request been queued, its path would
  // show up in the loop below.
  std::vector<Seen> seen = rec.waitFor(rows.size());
  for (const Seen& s : seen) EXPECT_EQ(s.uri.path, "/next.php");
}

// Against DNS rebinding: only loopback names reach anything; a foreign Origin
// never reaches the shutdown or a local page.
TEST(ProxyServerTest, OnlyTheLocalBrowserIsServed) {
  Recorder rec;
  InProcessServer server(recordingParts(rec));
  const std::string port = std::to_string(server.port());
  auto request = [](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  struct Row {
    std::string request;
    bool served;
  };
  const std::vector<Row> rows = {
      {request("/a.php", "Host: localhost\r\n"), true},
      {request("/a.php", "Host: LocalHost:" + port + "\r\n"), true},
      {request("/a.php", "Host: 127.0.0.1:" + port + "\r\n"), true},
      {request("/a.php", "Host: [::1]\r\n"), true},
      {request("/a.php", "Host: [::1]:" + port + "\r\n"), true},
      // A target in absolute form names a local authority, by the same rules.
      {request("http://127.0.0.1:" + port + "/a.php", "Host: localhost\r\n"), true},
      {request("http://[::1]:" + port + "/a.php", "Host: localhost\r\n"), true},
      {request("http://[::1]/a.php", "Host: [::1]\r\n"), true},
      {request("http://[::1]:1/a.php", "Host: localhost\r\n"), false},
      {request("http://[::2]:" + port + "/a.php", "Host: localhost\r\n"), false},
      {request("http://[2001:db8::1]/a.php", "Host: [::1]\r\n"), false},
      {request("http://[::1]@evil.example/a.php", "Host: [::1]\r\n"), false},
      // A game page may be linked from anywhere: the Origin guards own pages only.
      {request("/a.php", "Host: localhost\r\nOrigin: http://evil.example\r\n"), true},
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: http://localhost:" + port + "\r\n"),
       true},
      // A page of our own whose referrer policy is "no-referrer" sends "null";
      // the browser's Sec-Fetch-Site says where the request came from.
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: null\r\nSec-Fetch-Site: same-origin\r\n"),
       true},
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: null\r\nsec-fetch-site: none\r\n"),
       true},
      {request("/a.php", "Host: evil.example\r\n"), false},
      {request("/a.php", "Host: evil.example:" + port + "\r\n"), false},
      {request("/a.php", "Host: localhost.evil.example\r\n"), false},
      {request("/a.php", "Host: localhost:1\r\n"), false},
      {request("/a.php", "Host: 127.0.0.2\r\n"), false},
      {request("/a.php", ""), false},
      {request("/a.php", "Host: localhost\r\nHost: evil.example\r\n"), false},
      {request("http://evil.example/a.php", "Host: localhost\r\n"), false},
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: http://evil.example\r\n"),
       false},
      {request("/a/../custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: http://evil.example\r\n"),
       false},
      {request("/./custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: http://evil.example\r\n"),
       false},
      {request("/custom-clear-lua-script-cache?pwd=x", "Host: localhost\r\nOrigin: null\r\n"),
       false},
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: null\r\nSec-Fetch-Site: cross-site\r\n"),
       false},
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: null\r\nSec-Fetch-Site: same-site\r\n"),
       false},
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: http://evil.example\r\n"
               "Sec-Fetch-Site: same-origin\r\n"),
       false},
      {request("/brassvane-shutdown?secretkey=" + server.secret(),
               "Host: localhost\r\nOrigin: null\r\nSec-Fetch-Site: cross-site\r\n"),
       false},
      {request("/custom-clear-lua-script-cache?pwd=x",
               "Host: localhost\r\nOrigin: http://localhost:1\r\n"),
       false},
      {request("/brassvane-shutdown?secretkey=" + server.secret(),
               "Host: localhost\r\nOrigin: http://evil.example\r\n"),
       false},
  };
  size_t served = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    std::string answer = roundTrip(server.port(), row.request);
    if (row.served) {
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 ");
      ++served;
    } else {
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 403 ");
      EXPECT_NE(answer.find("text/plain"), std::string::npos);
    }
  }
  // The refused shutdown stopped nothing, and no refused request was queued.
  EXPECT_EQ(statusLine(roundTrip(server.port(), getRequest("/brassvane-test"))), "HTTP/1.1 200 ");
  std::vector<Seen> seen = rec.waitFor(served);
  EXPECT_EQ(seen.size(), served);
}

// The own paths are decided on the path that would be forwarded, and no
// "secretkey" goes to the game server.
TEST(ProxyServerTest, ShutdownKeyIsNeverForwarded) {
  Recorder rec;
  InProcessServer server(recordingParts(rec));
  struct Row {
    std::string request;
    std::string answer;  // The body; empty: queued as a page.
  };
  const std::vector<Row> rows = {
      {getRequest("//brassvane-shutdown?secretkey=wrong"), "Denied."},
      {getRequest("/brassvane-shutdown/?secretkey=wrong"), "Denied."},
      {getRequest("///brassvane-test"), "Brassvane is alive."},
      {getRequest("/brassvane-test/"), "Brassvane is alive."},
      {getRequest("/./brassvane-test"), "Brassvane is alive."},
      {getRequest("/a/../brassvane-test"), "Brassvane is alive."},
      {getRequest("/%62rassvane%2Dtest"), "Brassvane is alive."},
      {getRequest("brassvane-test"), "Brassvane is alive."},
      {getRequest("/a/..//brassvane-test"), "Brassvane is alive."},
      {getRequest("http://localhost:" + std::to_string(server.port()) + "/x/../brassvane-test"),
       "Brassvane is alive."},
      {getRequest("/x/./../brassvane-shutdown?secretkey=wrong"), "Denied."},
      {getRequest("http://[::1]:" + std::to_string(server.port()) + "/brassvane-test"),
       "Brassvane is alive."},
      {getRequest("http://[::1]/brassvane-test/"), "Brassvane is alive."},
      {getRequest("http://[::1]/brassvane-shutdown?secretkey=wrong"), "Denied."},
      {getRequest("/x.php?a=1&secretkey=K&b=2&secret%6bey=K2"), ""},
      {getRequest("/y.php?secretkey=K"), ""},
      {"POST /z.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20\r\n\r\nsecretkey=K&graf=hey",
       ""},
      {getRequest("/a/./b/../%7Ex.php?q=%2e"), ""},
      {getRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/abs.php?q=1"), ""},
      {getRequest("http://[::1]/inv.php?x[]=1"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    std::string answer = roundTrip(server.port(), row.request);
    if (!row.answer.empty()) {
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), row.answer);
    }
  }
  std::vector<Seen> seen = rec.waitFor(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].uri.toString(), "/x.php?a=1&b=2");
  EXPECT_EQ(seen[1].uri.toString(), "/y.php");
  EXPECT_EQ(seen[2].uri.toString(), "/z.php");
  EXPECT_EQ(seen[2].fields, OptParams(Params{{"graf", "hey"}}));
  // Queued with the path the game is sent; the query as it came.
  EXPECT_EQ(seen[3].uri.toString(), "/a/~x.php?q=%2e");
  EXPECT_EQ(seen[4].uri.toString(), "/abs.php?q=1");
  EXPECT_EQ(seen[5].uri.toString(), "/inv.php?x%5B%5D=1");
  // A spelling of the shutdown path with the right key stops the server.
  std::string closing = roundTrip(server.port(), getRequest("//brassvane-shutdown/?secretkey=" +
                                                            server.secret()));
  EXPECT_EQ(closing.substr(closing.find("\r\n\r\n") + 4), "Closing.");
  EXPECT_EQ(server.join(), nullptr);
}

}  // namespace
}  // namespace brassvane::server
