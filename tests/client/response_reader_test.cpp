#include <gtest/gtest.h>

#include "client/response_reader.h"
#include "stream_harness.h"

namespace brassvane::client {
namespace {

using testing::deliver;
using testing::describe;
using testing::StreamKind;

const std::string kNext = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
const std::string kWarning = "WARNING! No content-length header!\n";

struct AnswerRow {
  std::string name;
  std::string bytes;
  RequestMethod::Kind method;
  std::string plain;  // Expected outcome on the plain stream.
  std::string tls;    // On the TLS stream; empty: the same as plain.
  bool framed;        // The answer ends where its framing says: a next one follows.
  std::string console = {};
};

std::vector<AnswerRow> answerRows() {
  const auto kPost = RequestMethod::kPost;
  const std::string closed_tls = "raised TLS receive: connection closed by peer";
  return {
      {"chunked with extension and empty trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n1A;ext=1\r\n"
       "abcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       kPost, "200 OK\nTransfer-Encoding: Chunked\n\nhelloabcdefghijklmnopqrstuvwxyz", "", true},
      {"chunked spelt with blanks and a hyphen",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:  CHUN-ked \r\n\r\n3\r\nabc\r\n0\r\n\r\n", kPost,
       "200 OK\nTransfer-Encoding: CHUN-ked\n\nabc", "", true},
      {"Transfer-Encoding wins over Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nwxyz\r\n0\r\n\r\n",
       kPost, "200 OK\nContent-Length: 3\nTransfer-Encoding: chunked\n\nwxyz", "", true},
      {"two codings are not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", kPost,
       "failure ErrorParse \"switchResponse Unknown Transfer-Encoding\"", "", false},
      {"Content-Length with text after the number",
       "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n0123456789ab", kPost,
       "failure ErrorParse \"unrecognized content-length value 12abc\"", "", false},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kPost,
       "200 OK\nContent-Length: 0\n\n", "", true},
      {"Content-Length beyond 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", kPost,
       "failure ErrorParse \"unrecognized content-length value 99999999999999999999\"", "",
       false},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", kPost,
       "raised connGet: negative count -5", "", false},
      {"body shorter than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", kPost,
       "failure ErrorParse \"switchResponse Body ended after 5 of 10 bytes\"", closed_tls, false},
      {"no framing reads to the end",
       "HTTP/1.1 200 OK\r\nServer: old\r\n\r\nuntil the end\r\nof the stream", kPost,
       "200 OK\nServer: old\n\nuntil the end\r\nof the stream",
       "raised user error (SslConn:connGetContents should not be called)", false, kWarning},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", kPost,
       "204 No Content\nContent-Length: 10\n\n", "", true},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       kPost, "304 Not Modified\nTransfer-Encoding: chunked\n\n", "", true},
      {"an answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       RequestMethod::kHead, "200 OK\nContent-Length: 5\n\n", "", true},
      {"101 has no body", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", kPost,
       "101 Switching Protocols\nUpgrade: x\n\n", "", true},
      {"status 600", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", kPost,
       "failure ErrorParse \"Invalid response: Response code 600 not recognised\"", "", false},
      {"a status line that does not parse", "HTTP/1.1 2OO OK\r\n\r\n", kPost,
       "failure ErrorParse \"parseResponseHead Response status line parse failure: "
       "HTTP/1.1 2OO OK\\r\\n\"",
       "", false},
      {"interim answers are read past",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       kPost, "200 OK\nContent-Length: 2\n\nok", "", true},
      {"417 is the final answer",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope", kPost,
       "417 Expectation Failed\nContent-Length: 4\n\nnope", "", true},
      {"header names in lower case come out in standard form",
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nset-cookie: a=b; path=/\r\nlocation: /x\r\n"
       "CONNECTION: close\r\nx-custom: v\r\ncontent-type: text/html;\r\n  charset=x\r\n\r\nhi",
       kPost,
       "200 OK\nContent-Length: 2\nSet-Cookie: a=b; path=/\nLocation: /x\nConnection: close\n"
       "x-custom: v\nContent-Type: text/html; charset=x\n\nhi",
       "", true},
      {"a chunk size line that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", kPost,
       "failure ErrorParse \"readChunkedBody Invalid chunk size line: zz\\r\\n\"", "", false},
      {"a chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nabc", kPost,
       "failure ErrorParse \"readChunkedBody Chunk size too large: 8000000000000000\\r\\n\"", "",
       false},
      {"a chunk cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", kPost,
       "failure ErrorParse \"readChunkedBody Chunk ended after 3 of 10 bytes\"", closed_tls,
       false},
      {"a head with bare line feeds",
       "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", kPost, "200 OK\nContent-Length: 2\n\nhi",
       "", true},
      {"bytes 0x80-0xFF pass unchanged",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\x80\xe9\xfe\xff", kPost,
       "200 OK\nContent-Length: 4\n\n\x80\xe9\xfe\xff", "", true},
  };
}

std::string readAnswers(ConnFunctionsBundle& conn, RequestMethod::Kind method, bool framed) {
  HttpRequest request;
  request.uri = uriFromString("http://game.example/fight.php");
  request.method = RequestMethod{method, {}};
  request.body = "field=1";
  std::string out = describe(switchResponse(conn, readResponseHead(conn), request));
  if (framed) {
    request.method = RequestMethod{RequestMethod::kGet, {}};
    out += "|" + describe(switchResponse(conn, readResponseHead(conn), request));
  }
  return out;
}

// Every answer gives the same outcome whether it arrives whole, split in two at
// any offset, or one byte at a time, on both streams; and reading never writes.
TEST(SwitchResponseTest, AnswersOverBothStreamsAtEverySplit) {
  for (const AnswerRow& row : answerRows()) {
    for (StreamKind kind : {StreamKind::kPlain, StreamKind::kTls}) {
      const bool tls = kind == StreamKind::kTls;
      SCOPED_TRACE(row.name + (tls ? " (TLS)" : " (plain)"));
      std::string bytes = row.bytes + (row.framed ? kNext : "");
      std::string expected = tls && !row.tls.empty() ? row.tls : row.plain;
      if (row.framed) expected += "|200 OK\nContent-Length: 4\n\nnext";
      std::vector<std::vector<std::string>> splits = {{bytes}};
      for (size_t k = 1; k < bytes.size(); ++k) splits.push_back({bytes.substr(0, k), bytes.substr(k)});
      std::vector<std::string> single_bytes;
      for (char c : bytes) single_bytes.emplace_back(1, c);
      splits.push_back(single_bytes);
      for (const auto& pieces : splits) {
        auto d = deliver(kind, pieces, [&](ConnFunctionsBundle& conn) {
          return readAnswers(conn, row.method, row.framed);
        });
        ASSERT_EQ(d.outcome, expected) << "first piece: " << pieces[0].size() << " bytes";
        ASSERT_EQ(d.console, row.console);
        ASSERT_EQ(d.written, "");
      }
    }
  }
}

}  // namespace
}  // namespace brassvane::client
