#include "server/answer_slot.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "client/browser_http.h"
#include "core/errors.h"

namespace brassvane::server {

bool AnswerSlot::answer(const Response& response) { return fill(client::framedResponseBytes(response)); }

bool AnswerSlot::fail(const std::exception_ptr& failure) {
  return fill(client::framedResponseBytes(errorResponse(shownFailure(failure))));
}

bool AnswerSlot::fill(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    sent_.bytes = std::move(bytes);
    // Never waits for room: a browser that reads slowly or not at all must not
    // hold up the worker, and with it every page queued behind this one.
    const std::string& out = sent_.bytes;
    while (sent_.sent < out.size()) {
      ssize_t rc = ::send(socket_, out.data() + sent_.sent, out.size() - sent_.sent,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc >= 0) {
        sent_.sent += static_cast<size_t>(rc);
      } else if (errno != EINTR) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) sent_.error = errno;
        break;
      }
    }
    done_ = true;
  }
  cv_.notify_all();
  return true;
}

AnswerSlot::Sent AnswerSlot::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return std::move(sent_);
}

}  // namespace brassvane::server
