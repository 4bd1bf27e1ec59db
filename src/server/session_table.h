// The game sessions: one per (session id hash of the browser's cookie,
// connection address), each with its page and chat connection managers and its
// session data. Sessions are made on first use; one unused for a while is
// closed, and so is the least recently used one when the table is full. A
// closed session's connections and threads end with its last user; its
// databases stay, and its next request makes it anew as a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/records.h"

namespace brassvane::server {

// Starts a connection manager for a connection address and returns at once.
using ConnectionStarter =
    std::function<std::shared_ptr<client::ConnChannel>(const std::string& address)>;
// Queues a database action for the named file of one registry; does not wait.
using DatabaseFileSubmit = std::function<void(const std::string& file_name, DbAction action)>;
// Installs the per-session submitters (withLogDatabase, withStateDatabase) of
// new session data, which lead to the database registries.
using SubmitterMaker = std::function<void(SessionDataType& data)>;

using ServerSessionKey = std::pair<std::optional<std::string>, std::string>;

struct SessionLimits {
  // A session not asked for in this time is closed.
  std::chrono::milliseconds idle = std::chrono::minutes(15);
  // The most sessions kept open; past it the least recently used one is closed.
  size_t maxSessions = 16;
  // The clock of the idle rule; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class SessionTable {
 public:
  explicit SessionTable(ConnectionStarter start_connection, SessionLimits limits = {});
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The session of the key, made when missing: the page connection manager is
  // started first, then the chat one, then the session data. A failure leaves
  // the table unchanged.
  ServerSessionType getServerSession(const std::optional<std::string>& session_id_hash,
                                     const std::string& connection_address,
                                     const SubmitterMaker& make_submitters);

  // Closes every session unused for longer than the idle limit. A thread of the
  // table does this on its own from time to time.
  void closeIdle();

  size_t size() const;
  // Drops every session (their connection managers stop when the last user lets
  // go of them), then waits for the channels that ended on their own threads.
  void clear();

 private:
  struct Entry {
    ServerSessionType session;
    std::chrono::steady_clock::time_point lastUsed;
  };
  std::chrono::steady_clock::time_point now() const;
  void sweep(std::stop_token stop);

  ConnectionStarter start_connection_;
  SessionLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<ServerSessionKey, Entry> sessions_;  // Guarded by mu_.
  std::jthread sweeper_;  // Last: it uses everything above.
};

}  // namespace brassvane::server
