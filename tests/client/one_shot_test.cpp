#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "client/one_shot.h"
#include "client/response_reader.h"
#include "stream_harness.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace brassvane::client {
namespace {

using brassvane::testing::FakeReply;
using brassvane::testing::FakeRequest;
using brassvane::testing::FakeServer;
using brassvane::testing::LoopbackListener;
using brassvane::testing::ScopedEnv;
using brassvane::testing::TempDir;
using brassvane::testing::TestPki;
using namespace std::chrono_literals;

// Read by doHTTPreq for a proxy given as host or host:port. The environment is process-wide, so
// tests that send through doHTTPreq pin this variable first instead of relying on what the caller
// had set.
const char* const kProxyVar = "BRASSVANE_USE_PROXY_SERVER";

// Builds a GET: the missing form fields choose the method. The fixed agent and cookie come back in
// the header lines that the plain request test compares, so a change here changes that
// expectation.
std::pair<Uri, HttpRequest> get(const std::string& url) {
  return buildRequest("agent/1", std::string("sid=abc"), uriFromString(url), std::nullopt, true);
}

// Flattens a result into URI and code, one line per header, an empty line and the body, so that a
// single comparison covers the parts and their order. An exception from run() is left to
// describeRaised, whose text starts with "raised" in the expectations below; success and failure
// can therefore be compared alike.
std::string describeResult(const std::function<OneShotResult()>& run) {
  return testing::describeRaised([&] {
    OneShotResult r = run();
    std::string out = r.uri.toString() + " " + statusDigits(r.code) + "\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
    return out + "\n" + r.body;
  });
}

FakeServer::Options tlsOptions() {
  FakeServer::Options o;
  o.tls = testing::testServerContext();  // Also trusts the test CA.
  return o;
}

// No fields gives a GET, and fields give a POST even when the list is empty: the choice rests on
// whether the optional holds a value, not on how many fields there are. The request line carries
// the full URL, and Host repeats the port.
TEST(BuildRequestTest, GetAndFormPost) {
  Uri uri = uriFromString("http://www.example.com:8080/login.php?x=1");
  auto [u1, get_request] = buildRequest("ua", std::nullopt, uri, std::nullopt, true);
  EXPECT_EQ(u1, uri);
  EXPECT_EQ(requestHeadText(get_request) + get_request.body,
            "GET http://www.example.com:8080/login.php?x=1 HTTP/1.1\r\n"
            "Host: www.example.com:8080\r\nUser-Agent: ua\r\n\r\n");
  auto [u2, post] = buildRequest("ua", std::string("c=1"), uri,
                                 Params{{"a", "1"}, {"b", "x y&\xe9"}}, true);
  // The length counts the encoded body, not the raw fields. The blank becomes "+", while "&" and
  // the byte 0xE9 take three characters each: "a=1&" is 4, "b=" 2, "x+y" 3, "%26" 3 and "%E9" 3,
  // which makes 15.
  EXPECT_EQ(requestHeadText(post) + post.body,
            "POST http://www.example.com:8080/login.php?x=1 HTTP/1.1\r\n"
            "Host: www.example.com:8080\r\nCookie: c=1\r\nUser-Agent: ua\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 15\r\n\r\n"
            "a=1&b=x+y%26%E9");
  auto [u3, empty_post] = buildRequest("ua", std::nullopt, uri, Params{}, true);
  EXPECT_EQ(empty_post.method.text(), "POST");
  EXPECT_EQ(findHeader(empty_post.headers, "Content-Length")->value, "0");
}

TEST(OneShotTest, PlainRequestDirectAndThroughTheProxy) {
  FakeServer server;
  // With a null value no proxy applies, so the request goes to the host named in the URL.
  ScopedEnv no_proxy(kProxyVar, nullptr);
  server.answer("HTTP/1.1 200 OK\r\nset-cookie: a=1; path=/\r\nContent-Length: 2\r\n\r\nhi");
  std::string url = server.url("/a.php?x=1");
  // The server spells the header "set-cookie" and the result has "Set-Cookie": the name is put
  // into standard form on reading, while the value stays as sent.
  EXPECT_EQ(describeResult([&] { return doHTTPreq(get(url)); }),
            url + " 200\nSet-Cookie: a=1; path=/\nContent-Length: 2\n\nhi");
  auto requests = server.waitForRequests(1);
  EXPECT_EQ(requests[0].requestLine(), "GET " + url + " HTTP/1.1");
  // buildRequest starts its head with Host, so the "Connection: close" in front is added when the
  // request is sent. The order counts too, since the lines are matched as one list.
  EXPECT_EQ(requests[0].headerLines(),
            (std::vector<std::string>{"Connection: close", "Host: " + server.authority(),
                                      "Cookie: sid=abc", "User-Agent: agent/1"}));

  // Through the proxy, the game server's name is never looked up, and an
  // "https:" address is no exception when the tunnel is not asked for.
  FakeServer proxy;
  ScopedEnv with_proxy(kProxyVar, proxy.authority().c_str());
  proxy.answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nvia");
  // Names under .invalid are reserved and do not resolve, so this succeeds only if the client
  // connects to the proxy and leaves the name to it.
  EXPECT_EQ(describeResult([] { return doHTTPreq(get("http://game.invalid/p.php")); }),
            "http://game.invalid/p.php 200\nContent-Length: 3\n\nvia");
  requests = proxy.waitForRequests(1);
  EXPECT_EQ(requests[0].requestLine(), "GET http://game.invalid/p.php HTTP/1.1");
  EXPECT_EQ(requests[0].headerLines()[0], "Connection: close");
  EXPECT_EQ(requests[0].headerLines()[1], "Host: game.invalid");

  // Without a port the proxy is reached at port 80.
  ScopedEnv no_port(kProxyVar, "127.0.0.1");
  // rfind with position 0 is a prefix test. The reason for the failure follows the address and
  // depends on the system, so it is not compared; the case needs port 80 of the loopback address
  // to have no listener.
  EXPECT_EQ(describeResult([] { return doHTTPreq(get("http://game.invalid/p.php")); })
                .rfind("raised connect to 127.0.0.1:80: ", 0),
            0u);
}

// Separates three endings. A failure result is printed as a console line and raised as a user
// error with the same text in brackets. A stream that breaks raises its own error and prints
// nothing. An answer without a length is a success that ends with the stream and prints a warning;
// in that row the member raised holds the result text.
TEST(OneShotTest, FailureResultsAreRaisedWithTheConsoleLine) {
  ScopedEnv no_proxy(kProxyVar, nullptr);
  struct Row {
    FakeReply reply;
    std::string raised;
    std::string console;
  } rows[] = {
      {"HTTP/1.1 600 Odd\r\n\r\n",
       "raised user error (doHTTPreq [Left (ErrorParse \"Invalid response: Response code 600 not "
       "recognised\")])",
       "doHTTPreq: Left (ErrorParse \"Invalid response: Response code 600 not recognised\")\n"},
      {FakeReply::hangUp(), "raised connGetLine: end of file", ""},
      {"HTTP/1.1 200 OK\r\n\r\nto the end", "http://x/ 200\n\nto the end",
       "WARNING! No content-length header!\n"},
  };
  for (Row& row : rows) {
    FakeServer server;
    server.answer(row.reply);
    // The connection follows the URI inside the request, which goes on naming the fake server, so
    // replacing the pair's URI below does not redirect it.
    auto [uri, request] = get(server.url("/"));
    uri = uriFromString("http://x/");  // The result carries the pair's URI unchanged.
    ::testing::internal::CaptureStdout();
    // Kept in a variable so that the capture can end before anything is compared; a failed
    // expectation reported during the capture would land in the captured text.
    std::string outcome = describeResult([&] { return doHTTPreq({uri, request}); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.console);
    EXPECT_EQ(outcome, row.raised);
  }
}

TEST(OneShotTest, TlsDirectThroughTheTunnelAndDoHttpsIgnoringTheProxy) {
  FakeServer tls(tlsOptions());
  ScopedEnv no_proxy(kProxyVar, nullptr);
  std::string url = "https://localhost:" + std::to_string(tls.port()) + "/secure.php";

  tls.answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsafe\r\n0\r\n\r\n");
  EXPECT_EQ(describeResult([&] { return doHTTPreq(get(url)); }),
            url + " 200\nTransfer-Encoding: chunked\n\nsafe");
  EXPECT_EQ(tls.waitForRequests(1)[0].requestLine(), "GET " + url + " HTTP/1.1");

  // Answers CONNECT by joining the connection to the TLS server's port and refuses other requests,
  // so a client that sent its GET to the proxy in the clear would get a 400 instead of the page.
  // The handler holds tls by reference; tls is declared earlier and so outlives the proxy.
  FakeServer proxy(FakeServer::Options{}, [&](const FakeRequest& r) {
    FakeReply reply("HTTP/1.1 200 Connection established\r\n\r\n");
    reply.tunnelToPort = tls.port();
    if (r.requestLine().rfind("CONNECT ", 0) != 0) return FakeReply("HTTP/1.1 400 No\r\n\r\n");
    return reply;
  });
  {
    ScopedEnv with_proxy(kProxyVar, proxy.authority().c_str());
    tls.answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel");
    EXPECT_EQ(describeResult([&] { return doHTTPreq(get(url)); }),
              url + " 200\nContent-Length: 6\n\ntunnel");
    std::string target = "localhost:" + std::to_string(tls.port());
    // CONNECT names just host and port, while the request inside the tunnel keeps the full URL.
    // That inner request is the second one the TLS server sees, after the direct one, hence index
    // 1 below.
    EXPECT_EQ(proxy.waitForRequests(1)[0].requestLine(), "CONNECT " + target + " HTTP/1.1");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(tls.waitForRequests(2)[1].requestLine(), "GET " + url + " HTTP/1.1");

    // doHTTPSreq goes straight to the server.
    tls.answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
    EXPECT_EQ(describeResult([&] { return doHTTPSreq(get(url)); }),
              url + " 200\nContent-Length: 6\n\ndirect");
    // The proxy variable is still set here, so the unchanged count of 1 is what shows that
    // doHTTPSreq passed the proxy by.
    EXPECT_EQ(proxy.requests().size(), 1u);
  }

  // A failure result over TLS names doHTTPSreq.
  tls.answer("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(describeResult([&] { return doHTTPSreq(get(url)); }),
            "raised user error (doHTTPSreq [Left (ErrorParse \"unrecognized content-length value "
            "x\")])");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "doHTTPSreq: Left (ErrorParse \"unrecognized content-length value x\")\n");
}

// The first row fails on the issuer. The second has a known issuer, as the other TLS test shows,
// and fails on the address alone.
TEST(OneShotTest, TlsRefusesBadCertificatesBeforeSending) {
  testing::testServerContext();  // SSL_CERT_FILE names the test CA.
  TestPki other_ca;              // A chain that the trusted CA did not sign.
  FakeServer::Options untrusted;
  untrusted.tls = other_ca.serverContext();
  FakeServer trusted_server(tlsOptions());
  FakeServer untrusted_server(untrusted);
  ScopedEnv no_proxy(kProxyVar, nullptr);
  struct Row {
    FakeServer* server;
    std::string host;
    std::string raised;
  } rows[] = {
      {&untrusted_server, "localhost",
       "raised TLS handshake with localhost: certificate verify failed: unable to get local "
       "issuer certificate"},
      {&trusted_server, "127.0.0.1",
       "raised TLS handshake with 127.0.0.1: certificate verify failed: IP address mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // A client that went on in spite of the bad certificate would get this answer, and the outcome
    // would be a 200 instead of the refusal.
    row.server->answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
    std::string url = "https://" + row.host + ":" + std::to_string(row.server->port()) + "/";
    EXPECT_EQ(describeResult([&] { return doHTTPreq(get(url)); }), row.raised);
    // The refusal has to come before the cookie and the URL leave the client: neither a parsed
    // request nor loose bytes may have reached the server.
    EXPECT_TRUE(row.server->requests().empty());
    EXPECT_EQ(row.server->strayBytes(), "");
  }
}

TEST(OneShotTest, LookupAndAddressFailures) {
  ScopedEnv no_proxy(kProxyVar, nullptr);
  // A label longer than 63 bytes cannot go into a DNS query: the lookup fails in
  // the C library, whatever the machine's resolver would have answered.
  static const std::string host = std::string(64, 'n') + ".invalid";
  const std::string lookup =
      "raised user error (openTCPConnection: host lookup failure for \"" + host + "\")";
  EXPECT_EQ(describeResult([] { return doHTTPreq(get("http://" + host + "/")); }), lookup);
  EXPECT_EQ(describeResult([] { return doHTTPreq(get("https://" + host + "/")); }), lookup);
  EXPECT_EQ(testing::describeRaised([] {
              openTCPConnection("proxy://" + host + ":3128/");
              return std::string("opened");
            }),
            lookup);
  EXPECT_EQ(testing::describeRaised([] {
              openTCPConnection("not an address");
              return std::string("opened");
            }),
            "raised user error (openTCPConnection: invalid connection address \"not an "
            "address\")");
}

// The plain stream of the connection manager: one thread waits for answers while
// another writes requests, and answers that arrive together are read one by one.
TEST(OpenTcpConnectionTest, ReadsWhileAnotherThreadWritesPipelined) {
  FakeServer server;
  std::unique_ptr<PlainConn> conn =
      openTCPConnection("proxy://" + server.authority() + "/", Timeouts{30s, 30s});
  HttpRequest request = get(server.url("/x.php")).second;
  // std::launch::async forces a separate thread; a deferred task would run inside get(), and
  // wait_for would not report ready. The thread uses conn and request by reference. Since answers
  // is declared after both, its destructor, which waits for the thread, runs before they are gone,
  // even when the assertion below returns early.
  auto answers = std::async(std::launch::async, [&] {
    std::string out;
    for (int i = 0; i < 3; ++i) out += testing::describe(switchResponse(*conn, readResponseHead(*conn), request)) + "|";
    return out;
  });
  for (int i = 0; i < 3; ++i) {
    conn->connPut(requestHeadText(request));
    conn->connFlush();
  }
  // The three requests were flushed with no answer scripted, so the reader had nothing to read
  // while they went out. From here the answers may arrive together, and each has to end after its
  // single body byte for the next one to parse.
  server.waitForRequests(1);
  server.answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
  server.answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
  server.answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nc");
  // 10 s is below the 30 s receive limit, so a stuck reader fails here rather than through its own
  // timeout.
  ASSERT_EQ(answers.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answers.get(),
            "200 OK\nContent-Length: 1\n\na|200 OK\nContent-Length: 1\n\nb|"
            "200 OK\nContent-Length: 1\n\nc|");
}

// A listener that accepts nothing, with its queue filled until a connection
// to it is no longer completed.
class FullListener {
 public:
  FullListener() {
    for (int i = 0; i < 8 && filled_.empty(); ++i) {
      try {
        fillers_.push_back(openTCPConnection(address(), Timeouts{200ms, 200ms}));
      } catch (const std::exception& e) {
        filled_ = e.what();
      }
    }
  }
  int port() const { return listener_.port(); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  // The failure of the connection that found the queue full.
  const std::string& filled() const { return filled_; }

 private:
  LoopbackListener listener_{0};
  std::vector<std::unique_ptr<PlainConn>> fillers_;
  std::string filled_;
};

TEST(TimeoutTest, SilentServerAndUnansweredConnect) {
  ScopedEnv no_proxy(kProxyVar, nullptr);
  FakeServer silent;  // Nothing scripted: it never answers.
  EXPECT_EQ(describeResult([&] { return doHTTPreq(get(silent.url("/")), Timeouts{30s, 200ms}); }),
            "raised recv: timed out after 0.2 s");

  FullListener full;
  EXPECT_EQ(full.filled(),
            "connect to 127.0.0.1:" + std::to_string(full.port()) + ": timed out after 0.2 s");

  // A read deadline holds even when the idle wait is unbounded.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd peer(sv[1]);
  ASSERT_EQ(::send(peer.get(), "GET / HT", 8, 0), 8);
  PlainConn browser{Fd(sv[0])};
  browser.setReadDeadline(std::chrono::steady_clock::now() + 150ms);
  EXPECT_EQ(testing::describeRaised([&] { return browser.connGetLine(); }),
            "raised recv: read deadline passed");
}

// Outgoing connections cut for the life of the object, as a shutdown does.
struct CutOutgoing {
  CutOutgoing() { cutOutgoingConnections(); }
  ~CutOutgoing() { allowOutgoingConnections(); }
};

// The shutdown's cut ends every wait of a one-shot request at once, whatever
// it waits for, and a request made during the cut fails before it connects.
// A browser's connection is not cut.
TEST(TimeoutTest, TheShutdownsCutEndsEveryWaitOfAnOutgoingConnection) {
  ScopedEnv no_proxy(kProxyVar, nullptr);
  FakeServer silent;  // Nothing scripted: it never answers.
  FakeServer silent_tls(tlsOptions());
  FullListener full;
  const std::string tls_url = "https://localhost:" + std::to_string(silent_tls.port()) + "/";
  // The plain server never answers a TLS hello either.
  const std::string no_hello_url = "https://localhost:" + std::to_string(silent.port()) + "/";
  struct Row {
    const char* what;
    std::function<OneShotResult()> run;
    // Returns once the request waits (empty: no wait to see).
    std::function<void()> waiting;
    bool cut_first = false;
  };
  const Row rows[] = {
      {"an answer", [&] { return doHTTPreq(get(silent.url("/"))); },
       [&] { silent.waitForRequests(1); }},
      {"a TLS answer", [&] { return doHTTPreq(get(tls_url)); },
       [&] { silent_tls.waitForRequests(1); }},
      {"a TLS handshake", [&] { return doHTTPSreq(get(no_hello_url)); },
       [&] {
         EXPECT_TRUE(
             brassvane::testing::eventually([&] { return silent.connectionsAccepted() == 2; }));
       }},
      {"a connect", [&] { return doHTTPreq(get(full.address())); }, nullptr},
      {"a request made during the cut", [&] { return doHTTPreq(get(silent.url("/late"))); },
       nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<CutOutgoing> cut;
    if (row.cut_first) cut.emplace();
    auto outcome = std::async(std::launch::async, [&] { return describeResult(row.run); });
    if (row.waiting) row.waiting();
    if (!cut) cut.emplace();
    // Without the cut each would wait for its 30 s or 120 s limit.
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "raised Brassvane is shutting down.");
  }
  EXPECT_EQ(silent.connectionsAccepted(), 2) << "the request made during the cut connected";

  CutOutgoing cut;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd peer(sv[1]);
  PlainConn browser{Fd(sv[0]), 10s};
  auto line = std::async(std::launch::async, [&] { return browser.connGetLine(); });
  ASSERT_EQ(::send(peer.get(), "GET / HTTP/1.1\r\n", 16, 0), 16);
  ASSERT_EQ(line.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(line.get(), "GET / HTTP/1.1\r\n");
  browser.connPut("HTTP/1.1 200 OK\r\n");
  browser.connFlush();
}

}  // namespace
}  // namespace brassvane::client
