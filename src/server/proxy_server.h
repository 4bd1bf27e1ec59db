// The proxy server: start-up in a fixed order (log threads, text logs, shutdown
// secret, settings check and listening socket, page worker, chat dispatcher,
// sessions, database registries, data update), the accept loop, one thread per
// browser connection, and the orderly shutdown that answers, drains and joins
// everything before it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/records.h"
#include "server/queued_request.h"
#include "server/session_table.h"

namespace brassvane::server {

// The database writer registries, made at start-up.
struct DatabaseRegistries {
  DatabaseFileSubmit withLogDatabaseFile;
  DatabaseFileSubmit withStateDatabaseFile;
  // Gives new session data its withLogDatabase and withStateDatabase, which
  // pick the file from the session's status and submit through the above.
  SubmitterMaker makeSubmitters;
  // Runs what is still queued (waiting at most the given time), then stops the
  // writers; later submissions fail.
  std::function<void(std::chrono::milliseconds)> drainAndStop;
  // From the given time on, a writer no longer waits for a lock that another
  // program holds on its file: it drops what it still has to run.
  std::function<void(std::chrono::milliseconds)> limitLockWaits;
};

// What a running server shows its starter (the program entry, tests).
struct RunningServer {
  int port = 0;  // The port actually bound (useful when 0 was asked for).
  std::shared_ptr<GlobalRefStuff> globalStuff;
};

// The pieces the server is built from; the program entry gives the real ones.
struct ServerParts {
  RequestHandler requestHandler;  // Runs in the single page request worker.
  RequestHandler chatHandler;     // Runs in one chat worker per chat request.
  std::function<void()> updateDataFiles;
  std::function<void(int port)> launchBrowser;
  ConnectionStarter startConnectionManager;
  std::function<DatabaseRegistries()> makeDatabases;
  // Refuses settings that cannot work, where the port is read, before it is
  // opened; the program's refuses them all (checkSettings).
  std::function<void()> checkSettings;
  // A browser connection that has not sent a complete request in this time is
  // closed as a read failure; twice this bounds each wait while writing the answer.
  std::chrono::milliseconds requestReadLimit{std::chrono::seconds(30)};
  // When game sessions are closed: unused for a while, or the least recently
  // used one of a full table.
  SessionLimits sessionLimits;
  // The longest wait for queued database actions at shutdown.
  std::chrono::milliseconds drainLimit{std::chrono::seconds(10)};
  // Called once the listening socket is open.
  std::function<void(const RunningServer&)> onListening;
};

// Raised by runproxyserver after an interrupt (SIGINT, SIGTERM) once
// everything has been drained and joined.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("user interrupt") {}
};

// The port setting as a number from 0 to 65535; anything else fails with a
// UserError naming the setting and the value.
int parsePort(const std::string& text);

// Runs the server until "/brassvane-shutdown" with the right key (then prints
// "Shutting down." and returns) or an interrupt (raises Interrupted). Start-up
// failures (a text log, the port) and accept failures are raised; whatever was
// started is stopped first.
void runproxyserver(const ServerParts& parts, const std::string& port_text);

// SIGINT and SIGTERM wake the running server's accept loop, which then shuts
// down as after an interrupt.
void installInterruptHandlers();

// True for failures of input or output (sockets, files, the program's own
// UserError); the others are the program's faults.
bool isIoFailure(const std::exception_ptr& failure);

}  // namespace brassvane::server
