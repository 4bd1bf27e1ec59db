// The brief poll a kept-open game connection makes before it sleeps in a read.
#include "client/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brassvane::client {
namespace {

// Owns both ends of a connected socket pair. Resetting theirs closes that end, which ours sees as
// a hang-up.
struct Pair {
  Fd ours, theirs;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = Fd(fds[0]);
    theirs = Fd(fds[1]);
  }
};

TEST(SocketTest, ReadableWithinSpinSeesDataAndHangUpButNotSilence) {
  struct Case {
    const char* what;
    void (*peer)(Pair&);
    bool readable;
  };
  // A closed peer counts as readable because a read would return end of file at once. In the
  // silent case theirs stays open, so only the lack of data gives false.
  const Case cases[] = {
      {"nothing sent", [](Pair&) {}, false},
      {"bytes waiting", [](Pair& p) { ASSERT_EQ(::write(p.theirs.get(), "x", 1), 1); }, true},
      {"peer closed", [](Pair& p) { p.theirs.reset(); }, true},
  };
  for (const Case& c : cases) {
    Pair pair;
    c.peer(pair);
    EXPECT_EQ(readableWithinSpin(pair.ours.get()), c.readable) << c.what;
  }
}

}  // namespace
}  // namespace brassvane::client
