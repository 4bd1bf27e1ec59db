#include "server/session_table.h"

namespace brassvane::server {

SessionTable::SessionTable(ConnectionStarter start_connection, SubmitterMaker make_submitters)
    : start_connection_(std::move(start_connection)),
      make_submitters_(std::move(make_submitters)) {}

ServerSessionType SessionTable::getServerSession(
    const std::optional<std::string>& session_id_hash, const std::string& connection_address,
    const DatabaseFileSubmit& with_log_database_file,
    const DatabaseFileSubmit& with_state_database_file) {
  ServerSessionKey key{session_id_hash, connection_address};
  // Held for the whole lookup and making, so a new key is made once.
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  ServerSessionType session;
  session.pageConnection = start_connection_(connection_address);
  session.chatConnection = start_connection_(connection_address);
  session.sessionData = std::make_shared<SessionDataType>();  // Reads the clock once.
  make_submitters_(*session.sessionData, with_log_database_file, with_state_database_file);
  sessions_.emplace(std::move(key), session);
  return session;
}

size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionTable::clear() {
  std::map<ServerSessionKey, ServerSessionType> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(sessions_);
  }
}

}  // namespace brassvane::server
