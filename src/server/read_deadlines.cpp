#include "server/read_deadlines.h"

#include <pthread.h>

#include <algorithm>

namespace brassvane::server {

ReadDeadlines::ReadDeadlines(std::chrono::milliseconds limit)
    : limit_(limit), thread_([this](std::stop_token stop) { run(stop); }) {}

ReadDeadlines::~ReadDeadlines() {
  thread_.request_stop();
  cv_.notify_all();
}

ReadDeadlines::Watch ReadDeadlines::watch(client::PlainConn& stream) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  if (cut_all_) {
    stream.shutdown();
  } else {
    auto deadline = SteadyClock::now() + limit_;
    watched_.emplace(id, Entry{&stream, deadline});
    if (deadline < wake_at_) cv_.notify_all();
  }
  return Watch(*this, id);
}

bool ReadDeadlines::Watch::end() {
  if (!ended_) {
    ended_ = true;
    expired_ = owner_->finish(id_);
  }
  return expired_;
}

bool ReadDeadlines::finish(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return false;
  bool expired = it->second.expired;
  watched_.erase(it);
  return expired;
}

void ReadDeadlines::cutAll() {
  std::lock_guard lock(mu_);
  cut_all_ = true;
  for (auto& [id, entry] : watched_) entry.stream->shutdown();
}

void ReadDeadlines::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "read-deadlines");
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = SteadyClock::now();
    auto next = SteadyClock::time_point::max();
    for (auto& [id, entry] : watched_) {
      if (entry.expired) continue;
      if (entry.deadline <= now) {
        // The entry stays until its reader ends the watch, so the stream is
        // never touched after the reader has let go of it.
        entry.expired = true;
        entry.stream->shutdown();
      } else if (entry.deadline < next) {
        next = entry.deadline;
      }
    }
    // With nothing to watch, the thread still wakes one limit from now: no
    // deadline of a later watch can come before that, so starting a watch
    // need not wake it (one wake-up less per browser connection).
    if (next == SteadyClock::time_point::max()) {
      next = now + std::max(limit_, std::chrono::milliseconds(1));
    }
    wake_at_ = next;
    const uint64_t seen = next_id_;  // A watch that woke us may bring an earlier deadline.
    cv_.wait_until(lock, stop, next, [&] { return next_id_ != seen; });
  }
}

}  // namespace brassvane::server
