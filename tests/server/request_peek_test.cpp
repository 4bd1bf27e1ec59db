// The accepting thread reads a request only from the bytes that have arrived,
// with the browser reader itself: whatever part of a request has come, it gives
// what a reading thread would, or leaves every byte to that thread.
#include "server/request_peek.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace brassvane::server {
namespace {

// A connected pair: the server's stream and the browser's end.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    stream = std::make_unique<client::PlainConn>(client::Fd(fds[0]));
    // A read that would wait for ever fails the test instead.
    stream->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    browser = fds[1];
  }
  ~Pair() { ::close(browser); }
  void send(const std::string& bytes) {
    if (bytes.empty()) return;
    ASSERT_EQ(::send(browser, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::unique_ptr<client::PlainConn> stream;
  int browser = -1;
};

std::string shown(const RequestRead& read) {
  if (!read.received) return "raised " + read.failure;
  if (auto* error = std::get_if<client::ConnError>(&*read.received)) {
    return "failure " + error->printed() + " " + std::to_string(error->overLimitStatus);
  }
  const auto& request = std::get<client::HttpRequest>(*read.received);
  std::string text = request.method.text() + " " + request.uri.toString() + "\n";
  for (const client::Header& h : request.headers) text += h.name + ": " + h.value + "\n";
  return text + "body " + request.body;
}

// What a reading thread gets from the stream.
std::string threadRead(client::PlainConn& stream) {
  RequestRead read;
  try {
    read.received = client::receiveHTTP(stream);
  } catch (const std::exception& e) {
    read.failure = e.what();
  }
  return shown(read);
}

TEST(RequestPeekTest, TheAcceptingThreadReadsExactlyWhatAReadingThreadWould) {
  const std::vector<std::string> requests = {
      "GET /a.php HTTP/1.1\r\nHost: x\r\n\r\n",
      "\r\n\r\nGET /brassvane-test HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "\n\r\n\nGET /a.php HTTP/1.1\nHost: x\n\n",
      "GET /a HTTP/1.1\r\nX: a\r\n  b\r\n\r\n",
      "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1",
      "POST /a HTTP/1.1\r\ncontent-LENGTH: 0\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\na=1\r\n2;x=y\r\n&b\r\n0\r\nT: 1\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET\r\n\r\n",
      "GET :: HTTP/1.1\r\n\r\n",
  };
  for (const std::string& bytes : requests) {
    SCOPED_TRACE(bytes);
    Pair whole;
    whole.send(bytes);
    const std::string expected = threadRead(*whole.stream);
    // Every part of the request that may have come with the connection, with
    // room for all of it or for only a few bytes.
    for (size_t up_to : {size_t{16 * 1024}, size_t{7}}) {
      for (size_t arrived = 0; arrived <= bytes.size(); ++arrived) {
        SCOPED_TRACE("arrived " + std::to_string(arrived) + ", room " + std::to_string(up_to));
        Pair pair;
        pair.send(bytes.substr(0, arrived));
        std::optional<RequestRead> read = requestAlreadyArrived(*pair.stream, up_to);
        if (arrived == bytes.size() && up_to >= bytes.size()) {
          ASSERT_TRUE(read.has_value()) << "a whole request is read at once";
        }
        if (read) {
          EXPECT_EQ(shown(*read), expected);
          continue;
        }
        // Left to a reading thread, which reads the whole request afresh.
        pair.send(bytes.substr(arrived));
        EXPECT_EQ(threadRead(*pair.stream), expected);
      }
    }
  }
}

// A browser that ends its side early: what has come is all there will be, and
// the accepting thread reads it as a reading thread would.
TEST(RequestPeekTest, AnEndedStreamIsReadAsItIs) {
  const std::string bytes =
      "\r\nPOST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n";
  for (size_t arrived = 0; arrived <= bytes.size(); ++arrived) {
    SCOPED_TRACE(bytes.substr(0, arrived));
    Pair reference;
    reference.send(bytes.substr(0, arrived));
    ::shutdown(reference.browser, SHUT_WR);
    const std::string expected = threadRead(*reference.stream);
    Pair pair;
    pair.send(bytes.substr(0, arrived));
    ::shutdown(pair.browser, SHUT_WR);
    std::optional<RequestRead> read = requestAlreadyArrived(*pair.stream, 16 * 1024);
    // Once everything has come, the bytes themselves decide the result.
    std::optional<RequestRead> again = requestAlreadyArrived(*pair.stream, 16 * 1024);
    ASSERT_TRUE(read.has_value() || again.has_value());
    EXPECT_EQ(shown(read ? *read : *again), expected);
  }
}

}  // namespace
}  // namespace brassvane::server
