#include "server/session_table.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "bridge/instance_cache.h"
#include "client/connection_manager.h"

namespace brassvane::server {

namespace {

// Cached Lua instances hold functions bound to a context of their session,
// which holds the session data and its connections: emptied and closed here
// (a script still running stores nothing afterwards), the session and its
// connection managers go with the last user (a request still running on it
// keeps them until it ends).
void release(std::vector<ServerSessionType>& closed) {
  for (ServerSessionType& session : closed) {
    if (session.sessionData) bridge::closeLuaInstanceCache(*session.sessionData);
  }
  closed.clear();
}

}  // namespace

SessionTable::SessionTable(ConnectionStarter start_connection, SessionLimits limits)
    : start_connection_(std::move(start_connection)), limits_(std::move(limits)) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "session-sweep");
    sweep(stop);
  });
}

SessionTable::~SessionTable() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
  clear();
}

std::chrono::steady_clock::time_point SessionTable::now() const {
  return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
}

ServerSessionType SessionTable::getServerSession(
    const std::optional<std::string>& session_id_hash, const std::string& connection_address,
    const SubmitterMaker& make_submitters) {
  ServerSessionKey key{session_id_hash, connection_address};
  std::vector<ServerSessionType> closed;
  ServerSessionType session;
  {
    // Held for the whole lookup and making, so a new key is made once.
    std::lock_guard lock(mu_);
    const auto used = now();
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      it->second.lastUsed = used;
      return it->second.session;
    }
    session.pageConnection = start_connection_(connection_address);
    session.chatConnection = start_connection_(connection_address);
    session.sessionData = std::make_shared<SessionDataType>();  // Reads the clock once.
    if (make_submitters) make_submitters(*session.sessionData);
    sessions_.emplace(key, Entry{session, used});
    while (sessions_.size() > std::max<size_t>(limits_.maxSessions, 1)) {
      // The least recently used one other than the session just made.
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->first == key) continue;
        if (oldest == sessions_.end() || it->second.lastUsed < oldest->second.lastUsed) oldest = it;
      }
      closed.push_back(std::move(oldest->second.session));
      sessions_.erase(oldest);
    }
  }
  release(closed);  // Outside the lock: ending connections joins their threads.
  return session;
}

void SessionTable::closeIdle() {
  std::vector<ServerSessionType> closed;
  {
    std::lock_guard lock(mu_);
    const auto cutoff = now() - limits_.idle;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.lastUsed < cutoff) {
        closed.push_back(std::move(it->second.session));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  release(closed);
}

void SessionTable::sweep(std::stop_token stop) {
  const auto period = std::clamp<std::chrono::milliseconds>(
      limits_.idle / 4, std::chrono::milliseconds(10), std::chrono::minutes(1));
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, stop, period, [] { return false; })) {
    if (stop.stop_requested()) return;
    lock.unlock();
    closeIdle();
    lock.lock();
  }
}

size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionTable::clear() {
  std::vector<ServerSessionType> closed;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : sessions_) closed.push_back(std::move(entry.session));
    sessions_.clear();
  }
  release(closed);
  // Channels let go of on their own threads end on the reaper's; the shutdown
  // waits for them too.
  client::finishReleasedChannels();
}

}  // namespace brassvane::server
