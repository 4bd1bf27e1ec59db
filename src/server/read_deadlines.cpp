#include "server/read_deadlines.h"

#include <pthread.h>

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
    watched_.emplace(id, Entry{&stream, SteadyClock::now() + limit_});
  }
  cv_.notify_all();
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
    const uint64_t seen = next_id_;  // A new watch may bring an earlier deadline.
    if (next == SteadyClock::time_point::max()) {
      cv_.wait(lock, stop, [&] { return next_id_ != seen; });
    } else {
      cv_.wait_until(lock, stop, next, [&] { return next_id_ != seen; });
    }
  }
}

}  // namespace brassvane::server
