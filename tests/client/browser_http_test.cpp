#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "client/browser_http.h"
#include "stream_harness.h"

namespace brassvane::client {
namespace {

using testing::deliver;
using testing::StreamKind;

// Turns success and failure into one comparable text: the request line, the headers in order, a
// blank line and the body, or "failure " with the printed error. " over 431" or " over 413"
// follows when a limit was broken, as overLimitStatus is nonzero just then.
std::string describeRequest(const ConnResult<HttpRequest>& result) {
  if (const auto* failure = std::get_if<ConnError>(&result)) {
    std::string over =
        failure->overLimitStatus ? " over " + std::to_string(failure->overLimitStatus) : "";
    return "failure " + failure->printed() + over;
  }
  const HttpRequest& r = std::get<HttpRequest>(result);
  // The "custom " mark makes a method outside the known kinds visible; "get" and "GET" would
  // otherwise differ only in case.
  std::string out = (r.method.kind == RequestMethod::kCustom ? "custom " : "") + r.method.text() +
                    " " + r.uri.toString() + "\n";
  for (const Header& h : r.headers) out += h.name + ": " + h.value + "\n";
  return out + "\n" + r.body;
}

TEST(ReceiveHttpTest, RequestsAtEverySplit) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"brackets in the query are escaped",
       "GET /inv.php?which[1]=2&x[]=3 HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "GET /inv.php?which%5B1%5D=2&x%5B%5D=3\nHost: localhost\n\n"},
      {"an IPv6 host keeps its brackets",
       "GET http://[::1]:18481/inv.php?x[]=3 HTTP/1.1\r\nHost: [::1]:18481\r\n\r\n",
       "GET http://[::1]:18481/inv.php?x%5B%5D=3\nHost: [::1]:18481\n\n"},
      {"a bracketed host that is no IP literal", "GET http://[x]/ HTTP/1.1\r\n\r\n",
       "failure ErrorParse \"parseRequestHead Request command line parse failure: GET "
       "http://[x]/ HTTP/1.1\\r\\n\""},
      {"HTTP/1.0 gives the version header", "GET / HTTP/1.0\r\nUser-Agent: b\r\n\r\n",
       "GET /\nX-HTTP-Version: HTTP/1.0\nUser-Agent: b\n\n"},
      {"method and URI only", "GET /x.php\r\n\r\n", "GET /x.php\n\n"},
      {"a blank inside the URI", "GET /a b HTTP/1.1\r\n\r\n", "GET /a\nX-HTTP-Version: b\n\n"},
      {"lower-case get is a custom method", "get / HTTP/1.1\r\n\r\n", "custom get /\n\n"},
      {"one word", "GET\r\n\r\n",
       "failure ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\""},
      {"a URI that does not parse", "GET /a%zz HTTP/1.1\r\n\r\n",
       "failure ErrorParse \"parseRequestHead Request command line parse failure: GET /a%zz "
       "HTTP/1.1\\r\\n\""},
      {"blank lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", "GET /\n\n"},
      {"a bare-LF head", "POST /f.php HTTP/1.1\ncontent-length: 3\ncookie: s=1\n\nabc",
       "POST /f.php\nContent-Length: 3\nCookie: s=1\n\nabc"},
      {"Content-Length 7", "POST /login.php HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2",
       "POST /login.php\nContent-Length: 7\n\na=1&b=2"},
      {"Content-Length with text after the number",
       "POST / HTTP/1.1\r\nContent-Length: 3xyz\r\n\r\nabcdef",
       "POST /\nContent-Length: 3xyz\n\nabc"},
      {"Content-Length without a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       "failure ErrorParse \"unrecognized Content-Length value abc\""},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "failure ErrorParse \"unrecognized Content-Length value -1\""},
      {"Content-Length beyond 64 bits",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "failure ErrorParse \"unrecognized Content-Length value 99999999999999999999\""},
      {"a body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "failure ErrorParse \"receiveHTTP Body ended after 3 of 10 bytes\""},
      {"no framing reads no body", "GET / HTTP/1.1\r\n\r\nextra", "GET /\n\n"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /\nTransfer-Encoding: Chunked\n\nabc"},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "failure ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {"connect and close", "", "failure ErrorClosed"},
      {"only blank lines", "\r\n\r\n", "failure ErrorClosed"},
      {"a head cut by the end of the stream", "GET / HTTP/1.1\r\nHost: x",
       "GET /\nHost: x\n\n"},
      {"bytes 0x80-0xFF unchanged",
       "POST /p HTTP/1.1\r\nX-Name: \xe9\xff\r\nContent-Length: 3\r\n\r\n\x80\xe9\xfe",
       "POST /p\nX-Name: \xe9\xff\nContent-Length: 3\n\n\x80\xe9\xfe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<std::string>> splits = {{row.bytes}};
    for (size_t k = 1; k < row.bytes.size(); ++k) {
      splits.push_back({row.bytes.substr(0, k), row.bytes.substr(k)});
    }
    for (const auto& pieces : splits) {
      auto d = deliver(StreamKind::kPlain, pieces, [](ConnFunctionsBundle& conn) {
        return describeRequest(receiveHTTP(dynamic_cast<PlainConn&>(conn)));
      });
      ASSERT_EQ(d.outcome, row.expected) << "first piece: " << pieces[0].size() << " bytes";
      ASSERT_EQ(d.written, "");
    }
  }
}

// A head of at most 64 bytes and a body of at most 10, with every split.
TEST(ReceiveHttpTest, BoundsOnHeadAndBodyAtEverySplit) {
  const ReadLimits limits{64, 10};
  // 17 bytes of request line with its line end, 3 for "X: ", 40 for the value and 4 for the two
  // closing line ends make exactly 64. One more "x" must fail.
  const std::string head64 = "GET /a HTTP/1.1\r\nX: " + std::string(40, 'x') + "\r\n\r\n";
  ASSERT_EQ(head64.size(), 64u);
  const std::string too_large_head =
      "failure ErrorParse \"receiveHTTP Request head larger than 64 bytes\" over 431";
  const std::string too_large_body =
      "failure ErrorParse \"receiveHTTP Request body larger than 10 bytes\" over 413";
  // The limits count what arrives, not what is kept. A request line of 65 bytes fails without its
  // line end ever coming, and 50 skipped newlines plus 18 bytes of head make 68. The chunks of 6
  // and 5 bytes pass 10 only together, at the second size line, before its data is sent.
  struct Row {
    std::string name;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"a head of exactly the bound", head64, "GET /a\nX: " + std::string(40, 'x') + "\n\n"},
      {"one byte more", "GET /a HTTP/1.1\r\nX: " + std::string(41, 'x') + "\r\n\r\n",
       too_large_head},
      {"a request line without end", "GET /" + std::string(60, 'a'), too_large_head},
      {"blank lines count", std::string(50, '\n') + "GET / HTTP/1.1\r\n\r\n", too_large_head},
      {"a body of exactly the bound", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       "POST /\nContent-Length: 10\n\n0123456789"},
      // Refused on the announcement: the body is never sent here.
      {"an announced body one byte over", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       too_large_body},
      {"chunks over the bound", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n",
       "failure ErrorParse \"switchResponse Body larger than 10 bytes\" over 413"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t k = 0; k < row.bytes.size(); ++k) {
      // k = 0 stands for the uncut text, as a cut there would give an empty first piece.
      std::vector<std::string> pieces = {row.bytes};
      if (k > 0) pieces = {row.bytes.substr(0, k), row.bytes.substr(k)};
      auto d = deliver(StreamKind::kPlain, pieces, [&](ConnFunctionsBundle& conn) {
        return describeRequest(receiveHTTP(dynamic_cast<PlainConn&>(conn), limits));
      });
      ASSERT_EQ(d.outcome, row.expected) << "first piece: " << pieces[0].size() << " bytes";
    }
  }
}

TEST(WriteResponseTest, WritesTheRecordWithItsLengthThenCloses) {
  // 300 * 1024 gives the 307200 in the expected header. As 7 is odd, i * 7 runs through all 256
  // byte values before it repeats, so lost, doubled or altered bytes show in the comparison.
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct Row {
    HttpResponse response;
    std::string expected;
  } rows[] = {
      {{200, "OK", {{"Content-Type", "text/html"}}, "<b>\xe9\x80\xff</b>"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
       "Connection: close\r\n\r\n<b>\xe9\x80\xff</b>"},
      {{503, "Service Unavailable", {}, ""},
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{302, "Found", {{"Location", "/game.php"}, {"Set-Cookie", "a=1"}, {"x-own", "v"}}, big},
       "HTTP/1.1 302 Found\r\nLocation: /game.php\r\nSet-Cookie: a=1\r\nx-own: v\r\n"
       "Content-Length: 307200\r\nConnection: close\r\n\r\n" + big},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.response.reason);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd peer(sv[1]);
    std::string received;
    // The reader has to run beside the writer: a body this large may not fit in the socket's
    // buffers, and writing it in the same thread that reads could then block for good.
    std::jthread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(peer.get(), buf, sizeof buf, 0)) > 0) received.append(buf, n);
    });
    // Takes ownership of the near end, as peer has of the far one, so both descriptors are closed
    // even when a check fails.
    PlainConn stream{Fd(sv[0])};
    writeResponse(stream, row.response);
    closeStream(stream);
    reader.join();  // Ends only when closeStream has ended the stream.
    EXPECT_EQ(received, row.expected);
  }
}

}  // namespace
}  // namespace brassvane::client
