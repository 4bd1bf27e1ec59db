// The parts of the server that come from the other subsystems: the page and
// chat handlers, the game-server connection managers and the database writer
// registries with the per-session submitters.
#pragma once

#include <memory>
#include <string>

#include "server/proxy_server.h"

namespace brassvane::server {

// The page request handler run by the page worker.
Response handlePageRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context);
// The chat request handler run by the chat workers.
Response handleChatRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context);

std::shared_ptr<client::ConnChannel> startGameConnection(const std::string& address);

// withLogDatabase / withStateDatabase of new session data.
void makeSessionSubmitters(SessionDataType& data, const DatabaseFileSubmit& log,
                           const DatabaseFileSubmit& state);

DatabaseRegistries makeDatabaseRegistries();

}  // namespace brassvane::server
