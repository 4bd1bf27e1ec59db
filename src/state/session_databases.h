// The two database functions of a game session: they pick the character's
// run-log or state database from the session's last status and hand the action
// to that file's writer.
#pragma once

#include "core/records.h"
#include "state/database_writer.h"

namespace brassvane::state {

// Queues the action on the writer of "<name>-<ascension>.ascension-log.sqlite3",
// name and ascension taken from the session's lastStatus. Without a status read
// yet it fails and queues nothing. Returns once the action is queued.
void withLogDatabase(DatabaseRegistry& logs, const RefType& ref, DbAction action);
// The same for "character-<name>.state.sqlite3".
void withStateDatabase(DatabaseRegistry& states, const RefType& ref, DbAction action);

// The two as SessionDataType fields; the registries must outlive every session.
DatabaseFunction logDatabaseFunction(DatabaseRegistry& logs);
DatabaseFunction stateDatabaseFunction(DatabaseRegistry& states);

// Runs the action on the session's state database and waits for it; its result
// or failure reaches the caller.
template <typename Fn>
auto withStateDatabaseWaiting(const RefType& ref, Fn fn) {
  const DatabaseFunction& submit = refSessionData(ref).withStateDatabase;
  if (!submit) throw InternalError("Function not installed: withStateDatabase");
  return submitAndWait([&](DbAction action) { submit(ref, std::move(action)); }, std::move(fn));
}

// Queues the action on the session's state database without waiting.
void queueStateAction(const RefType& ref, DbAction action);

}  // namespace brassvane::state
