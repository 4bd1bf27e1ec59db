#include "server/page_handlers.h"

#include <utility>

#include "client/connection_manager.h"
#include "core/character_file_name.h"
#include "core/errors.h"
#include "server/page_request_handler.h"
#include "state/api_info.h"
#include "state/database_writer.h"

namespace brassvane::server {

namespace {

[[noreturn]] void notYetAvailable(const std::string& what) {
  throw InternalError(what + " is not available in this build yet");
}

// Who is playing in the session, from its last status; the database files are
// the character's.
state::ApiInfo lastStatusInfo(const RefType& ref) {
  std::optional<std::string> status = refSessionData(ref).lastStatus.get();
  if (!status) throw InternalError("No character status read yet for this session");
  return state::parseApiInfo(*status);
}

}  // namespace

Response handlePageRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context) {
  return handleRequest(request_uri, form_fields, context);
}

Response handleChatRequest(const Uri&, const OptParams&, const RefType&) {
  notYetAvailable("relaying chat to the game server");
}

std::shared_ptr<client::ConnChannel> startGameConnection(const std::string& address) {
  return client::startConnectionManager(address);
}

void makeSessionSubmitters(SessionDataType& data, const DatabaseFileSubmit& log,
                           const DatabaseFileSubmit& state) {
  data.withLogDatabase = [log](const RefType& ref, DbAction action) {
    state::ApiInfo info = lastStatusInfo(ref);
    log(runLogFileName(info.name(), state::smallNumber(info.ascension(), "ascension")),
        std::move(action));
  };
  data.withStateDatabase = [state](const RefType& ref, DbAction action) {
    state(stateDatabaseFileName(lastStatusInfo(ref).name()), std::move(action));
  };
}

DatabaseRegistries makeDatabaseRegistries() {
  using Registry = state::DatabaseRegistry;
  auto logs = std::make_shared<Registry>(Registry::Kind::kRunLog);
  auto states = std::make_shared<Registry>(Registry::Kind::kState);
  DatabaseRegistries registries;
  registries.withLogDatabaseFile = [logs](const std::string& file, DbAction action) {
    logs->submit(file, std::move(action));
  };
  registries.withStateDatabaseFile = [states](const std::string& file, DbAction action) {
    states->submit(file, std::move(action));
  };
  registries.drainAndStop = [logs, states](std::chrono::milliseconds limit) {
    logs->drainAndStop(limit);
    states->drainAndStop(limit);
  };
  return registries;
}

}  // namespace brassvane::server
