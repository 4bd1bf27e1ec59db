/*
 * Derives a database file name from the last status text the session holds, without fetching a new
 * status, and passes the action to the registry under that name. The functions returned here bind
 * a registry, so that a session can carry the calls as fields, and queueStateAction goes through
 * such a field.
 */
#include "state/session_databases.h"

#include "core/character_file_name.h"
#include "core/errors.h"
#include "state/api_info.h"

namespace brassvane::state {

namespace {

ApiInfo lastStatusInfo(const RefType& ref) {
  std::optional<std::string> status = refSessionData(ref).lastStatus.get();
  if (!status) throw InternalError("No character status read yet for this session");
  return client::parseApiInfo(ref, *status);
}

}  // namespace

void withLogDatabase(DatabaseRegistry& logs, const RefType& ref, DbAction action) {
  ApiInfo info = lastStatusInfo(ref);
  // The ascension is part of this name, so a new ascension gets its own log file, while the state
  // file depends on the character's name alone.
  logs.submit(runLogFileName(info.name(), smallNumber(info.ascension(), "ascension")),
              std::move(action));
}

void withStateDatabase(DatabaseRegistry& states, const RefType& ref, DbAction action) {
  states.submit(stateDatabaseFileName(lastStatusInfo(ref).name()), std::move(action));
}

DatabaseFunction logDatabaseFunction(DatabaseRegistry& logs) {
  return [&logs](const RefType& ref, DbAction action) {
    withLogDatabase(logs, ref, std::move(action));
  };
}

DatabaseFunction stateDatabaseFunction(DatabaseRegistry& states) {
  return [&states](const RefType& ref, DbAction action) {
    withStateDatabase(states, ref, std::move(action));
  };
}

void queueStateAction(const RefType& ref, DbAction action) {
  const DatabaseFunction& submit = refSessionData(ref).withStateDatabase;
  // Tested so that the error names the field that was not set.
  if (!submit) throw InternalError("Function not installed: withStateDatabase");
  submit(ref, std::move(action));
}

}  // namespace brassvane::state
