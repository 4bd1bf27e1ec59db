#include "state/state_variables.h"

#include <sqlite3.h>

#include <vector>

#include "core/console.h"
#include "core/errors.h"
#include "state/api_info.h"
#include "state/server_mirror.h"
#include "state/session_databases.h"
#include "state/state_tables.h"

namespace brassvane::state {

namespace {

const char* const kChangeNote = "turnsplayed last state change";

// Returns a copy, so a caller can walk the maps while unsetState changes the live ones.
HeldState heldState(const RefType& ref) {
  std::optional<HeldState> held = getStateVar(ref).get();
  if (!held) throw InternalError("Invalid state while trying to read");
  return *held;
}

// No value means erase. Erasing an absent name leaves the map as it is but still queues the DELETE
// and the note.
void changeState(const RefType& ref, const std::string& scope, const std::string& name,
                 const std::optional<std::string>& value) {
  // One read-change-replace under the session's state lock; an unknown scope
  // fails before anything changes.
  getStateVar(ref).modify([&](std::optional<HeldState>& held) {
    if (!held) throw InternalError("Invalid state while trying to read");
    StateMap& map = scopeMap(held->second, scope);
    if (value) {
      map.insert_or_assign(name, *value);
    } else {
      map.erase(name);
    }
  });
  if (scope != "request") {
    // The name is fixed here and not inside the queued action, because it carries the current
    // ascension and day, which may have moved on by the time the writer runs.
    std::string table = stateTableName(ref, scope);
    if (value) {
      queueStateAction(ref, [table, name, v = *value](Database& db) { writeStateRow(db, table, name, v); });
    } else {
      queueStateAction(ref, [table, name](Database& db) { deleteStateRow(db, table, name); });
    }
  }
  noteStateChange(ref, scope, name);
}

}  // namespace

StateMap& scopeMap(StateMaps& maps, const std::string& scope) {
  if (scope == "ascension") return maps.ascension;
  if (scope == "character") return maps.character;
  if (scope == "day") return maps.day;
  if (scope == "request") return maps.request;
  if (scope == "session") return maps.session;
  throw InternalError("Invalid state table type: " + scope);
}

const StateMap& scopeMap(const StateMaps& maps, const std::string& scope) {
  // The cast only serves to reuse the other overload, which selects a member and writes nothing.
  return scopeMap(const_cast<StateMaps&>(maps), scope);
}

// The dot counts: "fight.round" matches, while "fight" and "fights" do not.
bool isFightName(const std::string& name) { return name.starts_with("fight."); }

StateMap withoutFightVariables(const StateMap& day) {
  StateMap out;
  for (const auto& [name, value] : day) {
    if (!isFightName(name)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

std::optional<std::string> getState(const RefType& ref, const std::string& scope,
                                    const std::string& name) {
  HeldState held = heldState(ref);
  const StateMap& map = scopeMap(held.second, scope);
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void setState(const RefType& ref, const std::string& scope, const std::string& name,
              const std::string& value) {
  changeState(ref, scope, name, value);
}

void unsetState(const RefType& ref, const std::string& scope, const std::string& name) {
  changeState(ref, scope, name, std::nullopt);
}

void noteStateChange(const RefType& ref, const std::string& scope, const std::string& name) {
  // A day variable such as "fight.round" skips the server store but still gets the note below.
  if (scope == "ascension" || scope == "character" || (scope == "day" && !isFightName(name))) {
    storeStateOnServer(ref);
  }
  std::string turns = getApiInfo(ref).turnsPlayed().text();
  std::string table = stateTableName(ref, "character");
  // Written straight to the table, since setState would end in this function again and never stop.
  // The turns are captured as text, so the row tells the count at the time of the change.
  queueStateAction(ref, [table, turns](Database& db) { writeStateRow(db, table, kChangeNote, turns); });
}

void uglyhack_resetFightState(const RefType& ref) {
  HeldState held = heldState(ref);
  std::vector<std::string> names;
  for (const auto& [name, value] : held.second.day) {
    if (isFightName(name)) names.push_back(name);
  }
  for (const auto& name : names) unsetState(ref, "day", name);
}

void storeLoadedSettings(const RefType& ref) {
  HeldState held = heldState(ref);
  // The table names come from the same status the maps belong to.
  struct Scope {
    std::string table;
    StateMap map;
  };
  std::vector<Scope> scopes = {{stateTableName(ref, "character"), held.second.character},
                               {stateTableName(ref, "ascension"), held.second.ascension},
                               {stateTableName(ref, "day"), held.second.day}};
  withStateDatabaseWaiting(ref, [scopes = std::move(scopes)](Database& db) {
    // The write lock first: after a read in the same transaction, another
    // program's write lock would fail the store at once instead of being
    // waited for.
    runDbCommand(db, "BEGIN IMMEDIATE", {});
    try {
      for (const Scope& scope : scopes) {
        createStateTable(db, scope.table);
        runDbCommand(db, "DELETE FROM " + quotedTableName(scope.table) + ";", {});
        for (const auto& [name, value] : scope.map) {
          runDbCommand(db,
                       "INSERT OR REPLACE INTO " + quotedTableName(scope.table) +
                           "(name, value) VALUES(?, ?);",
                       {name, value});
        }
      }
      runDbCommand(db, "COMMIT", {});
    } catch (...) {
      // Left open, the transaction would swallow every later write to this file.
      if (!sqlite3_get_autocommit(db.handle())) {
        try {
          runDbCommand(db, "ROLLBACK", {});
        } catch (...) {
          // Reported by the SQL helper; the first failure is the one to pass on.
        }
      }
      throw;
    }
    consoleLine("storing loaded settings.");
  });
}

}  // namespace brassvane::state
