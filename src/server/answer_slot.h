// The reply to one queued browser request, and the hand-over of the browser
// socket that goes with it: the worker that made the answer starts sending it at
// once, so its bytes need not wait for the connection thread to wake.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "server/response.h"

namespace brassvane::server {

// The connection thread makes the slot with its socket and waits in wait(); the
// worker fills it once with answer() or fail(). Filling writes, without ever
// blocking, as much of the framed answer as the socket takes; the rest is the
// connection thread's to write. Only the filler writes, only before wait()
// returns, and the connection thread keeps the socket open until then; it alone
// closes it.
class AnswerSlot {
 public:
  explicit AnswerSlot(int socket) : socket_(socket) {}
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;

  // The first fill wins; later ones are ignored and return false. The body
  // is kept as it is, not copied behind the head.
  bool answer(Response response);
  // The 500 answer that tells the failure.
  bool fail(const std::exception_ptr& failure);

  // The framed answer, its head and its body apart.
  struct Sent {
    std::string head;
    std::string body;
    size_t sent = 0;  // How many of the head's bytes, then the body's, went out already.
    int error = 0;    // The errno of a send that failed; nothing more went out then.

    size_t size() const { return head.size() + body.size(); }
    // What is still to be written, in order: the rest of the head, then of the body.
    std::string_view headLeft() const;
    std::string_view bodyLeft() const;
  };
  // Waits until filled; from then on nothing but the caller writes to the socket.
  Sent wait();

 private:
  bool fill(std::string head, std::string body);

  const int socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // Guarded by mu_.
  Sent sent_;          // Guarded by mu_.
};

}  // namespace brassvane::server
