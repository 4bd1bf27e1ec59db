#include "server/page_handlers.h"

#include "client/connection_manager.h"
#include "client/one_shot.h"
#include "server/browser_request.h"
#include "server/page_request_handler.h"
#include "state/database_writer.h"
#include "state/session_databases.h"

namespace brassvane::server {

Response handlePageRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context) {
  return handleRequest(request_uri, form_fields, context);
}

std::shared_ptr<client::ConnChannel> startGameConnection(const std::string& address) {
  client::ConnectionManagerOptions options;
  std::string server = serverBaseUrlText();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Both conditions are needed for the tunnel; in other cases the options keep their default way
  // of opening connections.
  if (address.rfind("proxy://", 0) == 0 && client::isHttpsAddress(server)) {
    // Through the outgoing proxy to an "https:" game server: a tunnel per
    // connection, so cookies and form tokens never reach the proxy in the clear.
    options.open = [server](const std::string& proxy, const client::Timeouts& timeouts) {
      // The server text is captured by value because this runs when a connection is opened, which
      // can be after the enclosing function has returned.
      return client::openTunnelledConnection(proxy, server, timeouts);
    };
  }
  return client::startConnectionManager(address, std::move(options));
}

namespace {

// A run log's hold that keeps its registry alive with it.
class RegistryHold final : public LogFileHold {
 public:
  RegistryHold(std::shared_ptr<state::DatabaseRegistry> registry,
               std::unique_ptr<state::DatabaseRegistry::FileHold> hold)
      : registry_(std::move(registry)), hold_(std::move(hold)) {}
  bool removeUnlessWritten(const std::string& path) override {
    return hold_->removeUnlessWritten(path);
  }

 private:
  std::shared_ptr<state::DatabaseRegistry> registry_;
  std::unique_ptr<state::DatabaseRegistry::FileHold> hold_;  // Last: ends first.
};

}  // namespace

DatabaseRegistries makeDatabaseRegistries() {
  using state::DatabaseRegistry;
  auto logs = std::make_shared<DatabaseRegistry>(DatabaseRegistry::Kind::kRunLog);
  auto states = std::make_shared<DatabaseRegistry>(DatabaseRegistry::Kind::kState);
  DatabaseRegistries r;
  r.withLogDatabaseFile = [logs](const std::string& file, DbAction action) {
    logs->submit(file, std::move(action));
  };
  r.withStateDatabaseFile = [states](const std::string& file, DbAction action) {
    states->submit(file, std::move(action));
  };
  // Each submitter keeps its registry alive for as long as it exists.
  r.makeSubmitters = [logs, states](SessionDataType& data) {
    data.withLogDatabase = [logs, f = state::logDatabaseFunction(*logs)](
                               const RefType& ref, DbAction action) { f(ref, std::move(action)); };
    data.withStateDatabase = [states, f = state::stateDatabaseFunction(*states)](
                                 const RefType& ref, DbAction action) {
      f(ref, std::move(action));
    };
    data.holdLogDatabaseFile = [logs](const std::string& file) -> std::unique_ptr<LogFileHold> {
      std::unique_ptr<state::DatabaseRegistry::FileHold> hold = logs->holdFileIfUnused(file);
      if (!hold) return nullptr;
      return std::make_unique<RegistryHold>(logs, std::move(hold));
    };
  };
  r.limitLockWaits = [logs, states](std::chrono::milliseconds limit) {
    logs->limitLockWaits(limit);
    states->limitLockWaits(limit);
  };
  r.drainAndStop = [logs, states](std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    logs->drainAndStop(limit);
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    states->drainAndStop(used < limit ? limit - used : std::chrono::milliseconds(0));
  };
  return r;
}

}  // namespace brassvane::server
