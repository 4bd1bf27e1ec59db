#include "server/session_table.h"

namespace brassvane::server {

SessionTable::SessionTable(ConnectionStarter start_connection)
    : start_connection_(std::move(start_connection)) {}

ServerSessionType SessionTable::getServerSession(
    const std::optional<std::string>& session_id_hash, const std::string& connection_address,
    const SubmitterMaker& make_submitters) {
  ServerSessionKey key{session_id_hash, connection_address};
  // Held for the whole lookup and making, so a new key is made once.
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  ServerSessionType session;
  session.pageConnection = start_connection_(connection_address);
  session.chatConnection = start_connection_(connection_address);
  session.sessionData = std::make_shared<SessionDataType>();  // Reads the clock once.
  if (make_submitters) make_submitters(*session.sessionData);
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
  // Cached Lua instances hold functions bound to a context of their session,
  // which holds the session data and its connections: emptied here, the
  // session and its connection managers go with the last user.
  for (auto& [key, session] : gone) {
    if (session.sessionData) session.sessionData->luaInstanceCache.set({});
  }
}

}  // namespace brassvane::server
