// A socket listening on 127.0.0.1 at a port the kernel picks, for the tests and
// benchmarks that need a port of their own: one held taken, one whose queue is
// filled, or one left free for a program that is told to listen there.
#pragma once

#include "core/file_handle.h"

namespace brassvane::testing {

class LoopbackListener {
 public:
  // Listens with room for `backlog` connections that are not accepted yet;
  // throws an IoError when the socket cannot be made.
  explicit LoopbackListener(int backlog = 1);

  int fd() const { return fd_.get(); }
  int port() const { return port_; }

 private:
  Fd fd_;
  int port_ = 0;
};

// A loopback port that nothing listens on at the moment.
int freeLoopbackPort();

}  // namespace brassvane::testing
