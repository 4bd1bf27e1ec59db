#include "server/page_handlers.h"

#include "core/errors.h"
#include "server/page_request_handler.h"

namespace brassvane::server {

namespace {

[[noreturn]] void notYetAvailable(const std::string& what) {
  throw InternalError(what + " is not available in this build yet");
}

}  // namespace

Response handlePageRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context) {
  return handleRequest(request_uri, form_fields, context);
}

Response handleChatRequest(const Uri&, const OptParams&, const RefType&) {
  notYetAvailable("relaying chat to the game server");
}

std::shared_ptr<client::ConnChannel> startGameConnection(const std::string&) { return nullptr; }

void makeSessionSubmitters(SessionDataType& data, const DatabaseFileSubmit&,
                           const DatabaseFileSubmit&) {
  auto refuse = [](const RefType&, DbAction) { notYetAvailable("the database writers"); };
  data.withLogDatabase = refuse;
  data.withStateDatabase = refuse;
}

DatabaseRegistries makeDatabaseRegistries() {
  DatabaseRegistries registries;
  auto refuse = [](const std::string&, DbAction) { notYetAvailable("the database writers"); };
  registries.withLogDatabaseFile = refuse;
  registries.withStateDatabaseFile = refuse;
  registries.drainAndStop = [](std::chrono::milliseconds) {};
  return registries;
}

}  // namespace brassvane::server
