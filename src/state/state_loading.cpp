/*
 * Keeps the session's state cell matched to the character, ascension, day and session id of the
 * current status and cookie. getSessionKey computes that key, and loadStateFromDatabase compares
 * it with the held one. On a difference it reads four tables in one database action, empties the
 * Lua cache and sets the cell, in that order.
 */
#include "state/state_loading.h"

#include "core/console.h"
#include "core/errors.h"
#include "core/session_id.h"
#include "core/text_log.h"
#include "state/api_info.h"
#include "state/session_databases.h"
#include "state/state_tables.h"

namespace brassvane::state {

SessionKey getSessionKey(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  // A change in any of these four parts makes the held key differ, which is what triggers a fresh
  // read.
  SessionKey key;
  key.characterName = info.name();
  key.ascension = smallNumber(info.ascension(), "ascension");
  key.daysThisRun = smallNumber(info.daysThisRun(), "daysthisrun");
  std::optional<std::string> session_id = sessionIdHash(refConnection(ref).cookie);
  if (!session_id) throw InternalError("No session id in the cookie");
  key.sessionId = *session_id;
  return key;
}

void loadStateFromDatabase(const RefType& ref) {
  SessionKey key = getSessionKey(ref);
  SessionDataType& session = refSessionData(ref);
  // Read directly: the state does not count as loaded until this has succeeded.
  if (std::optional<HeldState> held = session.stateVar.get(); held && held->first == key) return;

  logTimeInterval(ref, "read state from db", [&] {
    consoleLine("loading state from DB...");
    ApiInfo info = getApiInfo(ref);
    // The tables of the key just computed.
    auto table = [&](const char* scope) {
      return stateTableNameFor(scope, key.ascension, key.daysThisRun, key.sessionId);
    };
    std::string session_table = table("session");
    std::string character_table = table("character");
    std::string ascension_table = table("ascension");
    std::string day_table = table("day");

    // Captures by value, so the action works on its own copies of the table names and the status.
    StateMaps maps = withStateDatabaseWaiting(ref, [=](Database& db) {
      StateMaps read;
      read.session = readStateTable(db, session_table);
      // Without this name the session table is taken as not filled yet, and the map is built from
      // the status instead. No row is written here. log_page_result later depends on "character"
      // and "ascension number" being present.
      if (!read.session.contains("character")) {
        consoleLine("DB:Retrieving session data...");
        consoleLine("DB:retrieved name=" + info.name());
        read.session = {{"character", info.name()},
                        {"pwd", info.pwd()},
                        {"ascension number", info.ascension().text()},
                        {"day", info.daysThisRun().text()}};
      }
      read.character = readStateTable(db, character_table);
      read.ascension = readStateTable(db, ascension_table);
      read.day = readStateTable(db, day_table);
      return read;
    });

    // Dropped instances are released outside the cell's lock: closing one may wait
    // for a script run that still holds it.
    auto dropped = session.luaInstanceCache.exchange({});
    // Key and maps go in together, after the read succeeded, so a matching key at the top means
    // its maps were read.
    session.stateVar.set(HeldState{key, std::move(maps)});
  });
}

}  // namespace brassvane::state
