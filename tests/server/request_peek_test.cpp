// What a new connection has brought decides whether the accepting thread can
// read its request without waiting; looking at it takes nothing from it.
#include "server/request_peek.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brassvane::server {
namespace {

TEST(RequestPeekTest, OnlyAWholeHeadWithoutABodyIsTakenAsWaiting) {
  struct Row {
    std::string name;
    std::string bytes;
    // Size of the buffer handed to the peek; a head that does not end within it counts as not
    // waiting, and 0 leaves no room for even the shortest head.
    size_t room;
    bool waiting;
  };
  // Announcing a body is enough to refuse a request, whatever its length: Content-Length: 0 in
  // mixed case gives false too. Bytes behind a whole bodiless head, such as a second request, do
  // not matter.
  const std::vector<Row> rows = {
      {"whole GET", "GET /a.php HTTP/1.1\r\nHost: x\r\n\r\n", 1024, true},
      {"two requests sent at once", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 1024, true},
      {"nothing sent yet", "", 1024, false},
      {"head not finished", "GET /a.php HTTP/1.1\r\nHost: x\r\n", 1024, false},
      {"bare line feeds", "GET /a.php HTTP/1.1\nHost: x\n\n", 1024, false},
      {"a body announced", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", 1024, false},
      {"an empty body announced", "POST /a HTTP/1.1\r\ncontent-LENGTH: 0\r\n\r\n", 1024, false},
      {"a chunked body", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1024,
       false},
      {"head longer than the room", "GET /a HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n",
       64, false},
      {"no room", "GET /a HTTP/1.1\r\n\r\n", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (!row.bytes.empty()) {
      ASSERT_EQ(::send(fds[1], row.bytes.data(), row.bytes.size(), 0),
                static_cast<ssize_t>(row.bytes.size()));
    }
    std::vector<char> buffer(row.room);
    EXPECT_EQ(wholeRequestWaiting(fds[0], buffer), row.waiting);
    // Every byte is still there for the reader.
    std::string left(row.bytes.size() + 1, '\0');
    // Asks for one byte more than was sent, so surplus bytes would show. Had the peek emptied the
    // socket, MSG_DONTWAIT makes recv return -1 instead of hanging the test.
    ssize_t got = row.bytes.empty() ? 0 : ::recv(fds[0], left.data(), left.size(), MSG_DONTWAIT);
    // A -1 from recv becomes 0 before the cast, so a drained socket compares as an empty string
    // and fails plainly.
    EXPECT_EQ(left.substr(0, static_cast<size_t>(std::max<ssize_t>(got, 0))), row.bytes);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace brassvane::server
