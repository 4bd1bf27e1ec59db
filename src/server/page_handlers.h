// The parts of the server that come from the other subsystems: the page and
// chat handlers, the game-server connection managers and the database writer
// registries with the per-session submitters.
#pragma once

#include <memory>
#include <string>

#include "server/chat_relay.h"
#include "server/proxy_server.h"

namespace brassvane::server {

// The page request handler run by the page worker (handleRequest).
Response handlePageRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context);
// The chat request handler run by the chat workers is handleChatRequest
// (server/chat_relay.h).

// A connection manager for a session's connection address: the game server
// itself (TLS for "https:"), or the outgoing proxy, through which an "https:"
// game server is reached in a CONNECT tunnel.
std::shared_ptr<client::ConnChannel> startGameConnection(const std::string& address);

// The run-log and state registries, with the session submitters leading to them.
DatabaseRegistries makeDatabaseRegistries();

}  // namespace brassvane::server
