#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "client/response_reader.h"
#include "stream_harness.h"

namespace brassvane::client {
namespace {

using testing::deliver;
using testing::describe;
using testing::StreamKind;

// Placed behind an answer with known framing. Taking one byte too many or too few for the first
// answer would spoil this one's status line.
const std::string kNext = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
const std::string kWarning = "WARNING! No content-length header!\n";

// One scripted answer with its expected outcome. TLS has a column of its own because it differs in
// two kinds of case: a peer that closes early raises there, and reading to the end of the stream
// is refused.
struct AnswerRow {
  std::string name;
  std::string bytes;
  // The method of the request being answered; it matters because an answer to HEAD has no body
  // whatever its headers say.
  RequestMethod::Kind method;
  std::string plain;  // Expected outcome on the plain stream.
  std::string tls;    // On the TLS stream; empty: the same as plain.
  bool framed;        // The answer ends where its framing says: a next one follows.
  // Left out of a row, this is empty and so demands that nothing is printed.
  std::string console = {};
};

// The rows pin the order of the decisions. Status 101, 204 and 304, and answers to HEAD, have no
// body even when a header announces one; after that Transfer-Encoding wins over Content-Length,
// and with neither the body runs to the end of the stream. Interim answers 100 and 103 are read
// past, but 101 is final. Rows that end in a failure are not framed, so no second answer is read
// after them.
std::vector<AnswerRow> answerRows() {
  const auto kPost = RequestMethod::kPost;
  // An early close is reported by the TLS stream itself, so the byte counts in the plain stream's
  // failure do not appear.
  const std::string closed_tls = "raised TLS receive: connection closed by peer";
  // Chunk sizes are hexadecimal: 1A announces the 26 letters, and the cut chunk's "a" means 10.
  // 8000000000000000 is 2 to the power of 63, one above the largest signed 64-bit value, and
  // 99999999999999999999 is above the unsigned limit as well. The length -5 does parse as a number
  // and is stopped later, by connGet, which is why that row raises instead of giving a failure.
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

// Reads one answer, and the one behind it when the first is framed, into a single text joined by
// "|". The head is read first and handed to switchResponse, which needs it to tell how the body
// ends.
std::string readAnswers(ConnFunctionsBundle& conn, RequestMethod::Kind method, bool framed) {
  HttpRequest request;
  request.uri = uriFromString("http://game.example/fight.php");
  request.method = RequestMethod{method, {}};
  // With a body present, sending it in reply to a 100 or 417 answer would show up as written
  // bytes, which the caller expects to be none.
  request.body = "field=1";
  std::string out = describe(switchResponse(conn, readResponseHead(conn), request));
  if (framed) {
    // The second answer is read as one to a GET. With the HEAD of the first still set, its body
    // "next" would be taken as absent and would be missing from the text.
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
      // The whole, then a cut at each inner offset, then single bytes: n + 1 deliveries for n
      // bytes. The "Content-Length 0" row has 38 bytes and kNext 42, which makes 81 deliveries on
      // each stream.
      std::vector<std::vector<std::string>> splits = {{bytes}};
      for (size_t k = 1; k < bytes.size(); ++k) splits.push_back({bytes.substr(0, k), bytes.substr(k)});
      std::vector<std::string> single_bytes;
      for (char c : bytes) single_bytes.emplace_back(1, c);
      splits.push_back(single_bytes);
      for (const auto& pieces : splits) {
        auto d = deliver(kind, pieces, [&](ConnFunctionsBundle& conn) {
          return readAnswers(conn, row.method, row.framed);
        });
        // An assertion, so the first bad split ends the test instead of repeating the report for
        // the others; the size of the first piece tells where the cut was.
        ASSERT_EQ(d.outcome, expected) << "first piece: " << pieces[0].size() << " bytes";
        ASSERT_EQ(d.console, row.console);
        ASSERT_EQ(d.written, "");
      }
    }
  }
}

// The bounds on an answer, with a head of at most 64 bytes and a body of at
// most 10, over both streams and at every split.
TEST(SwitchResponseTest, BoundsOverBothStreamsAtEverySplit) {
  const ReadLimits limits{64, 10};
  const std::string head64 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: " +
                             std::string(21, 'x') + "\r\n\r\n";
  ASSERT_EQ(head64.size(), 64u);
  const std::string head_over = "raised readHeadLines: answer head larger than 64 bytes";
  // Interim heads of 64 bytes together, each well within the bound.
  const std::string interim64 =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n";
  ASSERT_EQ(interim64.size(), 64u);
  const std::string interim_over = "raised switchResponse: interim answers larger than 64 bytes";
  std::string continues;
  for (int i = 0; i < 3; ++i) continues += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string body_over = "failure ErrorParse \"switchResponse Body larger than 10 bytes\"";
  struct Row {
    std::string name;
    std::string bytes;
    std::string plain;
    std::string tls;  // Empty: as plain.
  } rows[] = {
      {"a head of exactly the bound", head64 + "ok",
       "200 OK\nContent-Length: 2\nX: " + std::string(21, 'x') + "\n\nok", ""},
      {"one header byte more",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: " + std::string(22, 'x') + "\r\n\r\nok",
       head_over, ""},
      {"a status line without end", "HTTP/1.1 200 " + std::string(80, 'a'), head_over, ""},
      // The final head keeps a bound of its own.
      {"interim heads of exactly the bound, then a head of the bound", interim64 + head64 + "ok",
       "200 OK\nContent-Length: 2\nX: " + std::string(21, 'x') + "\n\nok", ""},
      {"interim heads one byte over the bound together",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <ab>\r\n\r\n" + head64 +
           "ok",
       interim_over, ""},
      {"interim answers that go on and on", continues + continues + continues, interim_over, ""},
      {"a body of exactly the bound", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
       "200 OK\nContent-Length: 10\n\n0123456789", ""},
      {"an announced body one byte over", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n",
       body_over, ""},
      {"chunks over the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nabcde\r\n",
       body_over, ""},
      {"a body to the end of the stream over the bound",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'b'), body_over,
       "raised user error (SslConn:connGetContents should not be called)"},
  };
  HttpRequest request;
  request.uri = uriFromString("http://game.example/fight.php");
  request.method = RequestMethod{RequestMethod::kGet, {}};
  for (const Row& row : rows) {
    for (StreamKind kind : {StreamKind::kPlain, StreamKind::kTls}) {
      const bool tls = kind == StreamKind::kTls;
      SCOPED_TRACE(row.name + (tls ? " (TLS)" : " (plain)"));
      const std::string expected = tls && !row.tls.empty() ? row.tls : row.plain;
      for (size_t k = 0; k < row.bytes.size(); ++k) {
        std::vector<std::string> pieces = {row.bytes};
        if (k > 0) pieces = {row.bytes.substr(0, k), row.bytes.substr(k)};
        auto d = deliver(kind, pieces, [&](ConnFunctionsBundle& conn) {
          return describe(switchResponse(conn, readResponseHead(conn, limits), request, limits));
        });
        ASSERT_EQ(d.outcome, expected) << "first piece: " << pieces[0].size() << " bytes";
      }
    }
  }
}

// Answers larger than the plain stream's read buffer, and a head line longer
// than it, arriving in pieces of many sizes (so that bytes are buffered ahead
// of a counted read, and the buffer grows and moves what it holds): each comes
// whole and in order, and the answer behind it is not lost. A length far beyond
// what comes before the peer closes gives the cut, not a hang or a huge reserve.
TEST(SwitchResponseTest, LargeAnswersInPiecesOfManySizes) {
  // 300 * 1024 is the 307200 written out in the Content-Length row below, so the two must change
  // together.
  std::string body(300 * 1024, 'b');
  // The letters step by 7 and shift by one more at each multiple of 4099, so the text does not
  // simply repeat every 26 bytes and hide a misplaced block. Byte 0 is "a", byte 1 is "h", and
  // byte 4099 is "q" where the plain step would give "p".
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes alternate between 100000 and 1. The comma order matters: pos moves by the old n
  // before n flips. The body falls into 100000, 1, 100000, 1, 100000, 1 and a last 7197, which
  // substr cuts short, so the size line has to come from part and not from n.
  for (size_t pos = 0, n = 100000; pos < body.size(); pos += n, n = n == 1 ? 100000 : 1) {
    const std::string part = body.substr(pos, n);
    char size_line[32];
    // Chunk sizes travel in hexadecimal, so 100000 is written as 186a0.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    chunked += size_line + part + "\r\n";
  }
  // The chunk of size 0 and the empty line after it end the body.
  chunked += "0\r\n\r\n";
  const std::string long_value(150 * 1024, 'h');
  const std::string closed_tls = "raised TLS receive: connection closed by peer";
  struct Row {
    std::string name;
    std::string bytes;
    std::string plain;
    std::string tls;  // Empty: as plain.
    bool framed;
  } rows[] = {
      {"a Content-Length body larger than the buffer",
       "HTTP/1.1 200 OK\r\nContent-Length: 307200\r\n\r\n" + body,
       "200 OK\nContent-Length: 307200\n\n" + body, "", true},
      {"chunks larger than the buffer, and of one byte", chunked,
       "200 OK\nTransfer-Encoding: chunked\n\n" + body, "", true},
      {"a header line longer than the buffer",
       "HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 3\r\n\r\nabc",
       "200 OK\nX-Long: " + long_value + "\nContent-Length: 3\n\nabc", "", true},
      {"a Content-Length far beyond what comes before the peer closes",
       "HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n" + body.substr(0, 200 * 1024),
       "failure ErrorParse \"switchResponse Body ended after 204800 of 52428800 bytes\"",
       closed_tls, false},
  };
  // Wide enough for the 150 KiB header line and for the 52428800 bytes (50 MiB) that the last row
  // announces. With a body bound below that, the row would be refused as too large and would not
  // reach the cut it is about.
  const ReadLimits limits{256 * 1024, 64 * 1024 * 1024};
  const size_t sizes[] = {1, 7, 1460, 65535, 65536, 65537, 100000, 3};
  HttpRequest request;
  request.uri = uriFromString("http://game.example/fight.php");
  request.method = RequestMethod{RequestMethod::kGet, {}};
  for (const Row& row : rows) {
    const std::string bytes = row.bytes + (row.framed ? kNext : "");
    std::vector<std::vector<std::string>> splits = {{bytes}};
    // Starts at index 0, 3 and 6 of the size list, and the inner index wraps around, so tiny
    // pieces and pieces near 65536 follow one another in three different orders.
    for (size_t first = 0; first < std::size(sizes); first += 3) {
      std::vector<std::string> pieces;
      // pos advances by what was really cut, so the shorter last piece ends the loop exactly at
      // the end of the bytes.
      for (size_t pos = 0, i = first; pos < bytes.size(); pos += pieces.back().size(), ++i) {
        pieces.push_back(bytes.substr(pos, sizes[i % std::size(sizes)]));
      }
      splits.push_back(pieces);
    }
    // As a TCP peer sends them, with the last bytes trickling in three at a
    // time (at every alignment, so that a piece holds a line's end and the
    // start of the next line).
    for (size_t trickle = bytes.size() - 302; trickle < bytes.size() - 299; ++trickle) {
      std::vector<std::string> segments;
      for (size_t pos = 0; pos < bytes.size(); pos += segments.back().size()) {
        // Before the trickle point a segment has at most 1460 bytes and is shortened to end
        // exactly there; after it, pieces have 3 bytes. Trickle points 302, 301 and 300 bytes
        // before the end shift the grid of 3 by one each time, which covers its three alignments.
        // min needs size_t spelled out because 1460 is an int.
        segments.push_back(
            bytes.substr(pos, pos < trickle ? std::min<size_t>(1460, trickle - pos) : 3));
      }
      splits.push_back(segments);
    }
    for (StreamKind kind : {StreamKind::kPlain, StreamKind::kTls}) {
      const bool tls = kind == StreamKind::kTls;
      SCOPED_TRACE(row.name + (tls ? " (TLS)" : " (plain)"));
      std::string expected = tls && !row.tls.empty() ? row.tls : row.plain;
      if (row.framed) expected += "|200 OK\nContent-Length: 4\n\nnext";
      for (const auto& pieces : splits) {
        auto d = deliver(kind, pieces, [&](ConnFunctionsBundle& conn) {
          std::string out =
              describe(switchResponse(conn, readResponseHead(conn, limits), request, limits));
          // The follow-up answer is small, so it is read with the default bounds.
          if (row.framed) out += "|" + describe(switchResponse(conn, readResponseHead(conn), request));
          return out;
        });
        // The texts are long: on a mismatch only their first differing part is shown.
        if (d.outcome != expected) {
          // The first range is cut to the shorter length, so mismatch does not run past the end of
          // expected. When one text is the beginning of the other, at is that shorter length.
          size_t at = std::mismatch(d.outcome.begin(),
                                    d.outcome.begin() + std::min(d.outcome.size(), expected.size()),
                                    expected.begin()).first - d.outcome.begin();
          // Both excerpts start at the same offset, up to 40 bytes ahead of the difference, so
          // they can be compared by eye. Since at is not beyond either text, substr cannot throw
          // here.
          FAIL() << "first piece: " << pieces[0].size() << " bytes; outcome differs at byte " << at
                 << " of " << d.outcome.size() << ": \"" << d.outcome.substr(at > 40 ? at - 40 : 0, 120)
                 << "\", expected \"" << expected.substr(at > 40 ? at - 40 : 0, 120) << "\"";
        }
      }
    }
  }
}

}  // namespace
}  // namespace brassvane::client
