#include "server/answer_slot.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "client/browser_http.h"
#include "core/errors.h"

namespace brassvane::server {

bool AnswerSlot::answer(Response response) {
  std::string head = client::framedResponseHead(response);
  return fill(std::move(head), std::move(response.body));
}

bool AnswerSlot::fail(const std::exception_ptr& failure) {
  return answer(errorResponse(shownFailure(failure)));
}

std::string_view AnswerSlot::Sent::headLeft() const {
  return std::string_view(head).substr(std::min(sent, head.size()));
}

std::string_view AnswerSlot::Sent::bodyLeft() const {
  return std::string_view(body).substr(sent > head.size() ? sent - head.size() : 0);
}

bool AnswerSlot::fill(std::string head, std::string body) {
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    sent_.head = std::move(head);
    sent_.body = std::move(body);
    // Never waits for room: a browser that reads slowly or not at all must not
    // hold up the worker, and with it every page queued behind this one.
    while (sent_.sent < sent_.size()) {
      std::string_view head_left = sent_.headLeft();
      std::string_view body_left = sent_.bodyLeft();
      iovec parts[2] = {{const_cast<char*>(head_left.data()), head_left.size()},
                        {const_cast<char*>(body_left.data()), body_left.size()}};
      msghdr message{};
      message.msg_iov = head_left.empty() ? parts + 1 : parts;
      message.msg_iovlen = head_left.empty() ? 1 : 2;
      ssize_t rc = ::sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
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
