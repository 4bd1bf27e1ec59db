// The game sessions: one per (session id hash of the browser's cookie,
// connection address), each with its page and chat connection managers and its
// session data. Sessions are made on first use and live until the table goes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

class SessionTable {
 public:
  explicit SessionTable(ConnectionStarter start_connection);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The session of the key, made when missing: the page connection manager is
  // started first, then the chat one, then the session data. A failure leaves
  // the table unchanged.
  ServerSessionType getServerSession(const std::optional<std::string>& session_id_hash,
                                     const std::string& connection_address,
                                     const SubmitterMaker& make_submitters);

  size_t size() const;
  // Drops every session (their connection managers stop when the last user lets
  // go of them).
  void clear();

 private:
  ConnectionStarter start_connection_;
  mutable std::mutex mu_;
  std::map<ServerSessionKey, ServerSessionType> sessions_;  // Guarded by mu_.
};

}  // namespace brassvane::server
