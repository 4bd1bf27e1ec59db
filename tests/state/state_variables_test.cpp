#include "state/state_variables.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "state/state_tables.h"
#include "state_world.h"
#include "support/eventually.h"

namespace brassvane::state {
namespace {

using testing::StateWorld;

// The row of the character table that takes the current turn count on a set or unset in any scope,
// request included.
const char* const kNote = "turnsplayed last state change";

TEST(StateVariables, SetAndUnsetChangeMemoryAtOnceAndTheRightTables) {
  struct Row {
    std::string scope, name, value;
    std::string table;  // Empty: the scope has no table.
    bool stores;        // Whether the server copy is stored.
  };
  // Only needed for the session hash, which is the same in each world made with the default
  // cookie.
  StateWorld probe;
  const std::string session_table = "session_12_3_" + probe.sessionHash();
  // The fight prefix includes its dot: "fight.monster" stays off the server, while "fightx" and
  // "fight" are stored like other day names. Session and request changes are not stored there
  // either.
  const std::vector<Row> rows = {
      {"character", "alpha", "1", "character", true},
      {"ascension", "x", "2", "ascension_12", true},
      {"day", "fight.monster", "3", "day_12_3", false},
      {"day", "fightx", "4", "day_12_3", true},
      {"day", "fight", "5", "day_12_3", true},
      {"session", "s", "6", session_table, false},
      {"request", "r", "7", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scope + " " + row.name);
    StateWorld w;
    w.hold({});
    setState(w.ref, row.scope, row.name, row.value);
    EXPECT_EQ(getState(w.ref, row.scope, row.name), row.value);
    EXPECT_EQ(w.posts(), row.stores ? 1u : 0u);
    // The change note goes to the table, never into memory.
    EXPECT_FALSE(w.held().character.contains(kNote));
    w.barrier();
    if (!row.table.empty()) {
      EXPECT_EQ(StateWorld::tableRows(w.stateFile(), row.table)[row.name], row.value);
    }
    // The change note creates the character table even when the variable belongs elsewhere, so a
    // request variable leaves just that one table.
    std::set<std::string> expected_tables = {"character"};
    if (!row.table.empty()) expected_tables.insert(row.table);
    EXPECT_EQ(StateWorld::tableNames(w.stateFile()), expected_tables);

    // Nothing here puts the new count into the last status, so finding 5001 below shows that the
    // note takes its number from a fresh status read and overwrites the earlier 5000.
    w.turns = 5001;
    unsetState(w.ref, row.scope, row.name);
    EXPECT_EQ(getState(w.ref, row.scope, row.name), std::nullopt);
    w.settle();
    if (!row.table.empty()) {
      EXPECT_FALSE(StateWorld::tableRows(w.stateFile(), row.table).contains(row.name));
    }
    auto character = StateWorld::tableRows(w.stateFile(), "character");
    EXPECT_EQ(character[kNote], "5001");
    EXPECT_EQ(character.size(), 1u) << "only the change note";
  }
}

// The memory change comes first and stays, although the call then throws because the session
// table's name needs the session id. The name is worked out before anything is queued, so the
// change note is not written either.
TEST(StateVariables, SessionScopeWithoutSessionIdChangesMemoryButQueuesNothing) {
  StateWorld w("other=1");
  w.session->lastStatus.set(w.statusText());
  // Set directly because hold() asks getSessionKey for the key, which throws for this cookie.
  w.session->stateVar.set(HeldState{SessionKey{"Hero", 12, 3, ""}, {}});
  EXPECT_THROW(setState(w.ref, "session", "s", "1"), InternalError);
  EXPECT_EQ(getState(w.ref, "session", "s"), "1");
  EXPECT_EQ(w.stateSubmissions, 0) << "no table statement, no change note";
}

TEST(StateVariables, UnsetOfAMissingNameStillWritesTheChangeNote) {
  StateWorld w;
  w.hold({});
  unsetState(w.ref, "day", "absent");
  EXPECT_EQ(w.held(), StateMaps{});
  w.settle();
  // SQLite refuses a query on a missing table, so unsetting must have created the day table even
  // though there was no row to delete.
  EXPECT_TRUE(StateWorld::tableRows(w.stateFile(), "day_12_3").empty());
  EXPECT_EQ(StateWorld::tableRows(w.stateFile(), "character")[kNote], "5000");
}

TEST(StateVariables, FightResetDeletesOnlyFightVariables) {
  StateWorld w;
  w.hold({});
  w.barrier();
  // Read after barrier(), so that whatever the wait itself submits is not counted as work of the
  // reset.
  int before = w.stateSubmissions;
  uglyhack_resetFightState(w.ref);
  EXPECT_EQ(w.stateSubmissions, before) << "no fight names: no statements at all";

  // Two of the four names start with "fight.", so the reset makes 2 x 2 = 4 submissions and leaves
  // fightx and other alone.
  for (const char* n : {"fight.b", "fight.a", "fightx", "other"}) setState(w.ref, "day", n, "v");
  size_t posts = w.posts();
  w.barrier();
  before = w.stateSubmissions;
  uglyhack_resetFightState(w.ref);
  EXPECT_EQ(w.stateSubmissions - before, 4) << "a DELETE and a change note per fight name";
  EXPECT_EQ(w.posts(), posts) << "fight names never store on the server";
  StateMap expected = {{"fightx", "v"}, {"other", "v"}};
  EXPECT_EQ(w.held().day, expected);
  w.settle();
  auto table = StateWorld::tableRows(w.stateFile(), "day_12_3");
  EXPECT_EQ(table, (std::map<std::string, std::string>(expected.begin(), expected.end())));
}

// A bulk store replaces the tables inside one transaction and hands a failure back to its caller,
// so it has to wait for the writer's result.
TEST(StateVariables, BulkStoreReplacesTablesAndAFailingOneRollsBack) {
  StateWorld w;
  w.hold({});
  setState(w.ref, "character", "old", "1");
  setState(w.ref, "day", "kept", "1");
  // A trigger that refuses one name makes the store fail inside its transaction.
  withStateDatabaseWaiting(w.ref, [](Database& db) {
    createStateTable(db, "day_12_3");
    runDbCommand(db,
                 "CREATE TRIGGER refuse BEFORE INSERT ON day_12_3 WHEN NEW.name = 'boom' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                 {});
  });

  // The character map is fine and only the day map holds the refused name. Finding "old" still
  // there and "new" absent shows that the tables succeed or fail together.
  StateMaps failing;
  failing.character = {{"new", "2"}};
  failing.day = {{"boom", "x"}};
  w.hold(failing);
  EXPECT_THROW(storeLoadedSettings(w.ref), SqlError);
  w.barrier();
  auto character = StateWorld::tableRows(w.stateFile(), "character");
  EXPECT_EQ(character["old"], "1") << "rolled back";
  EXPECT_FALSE(character.contains("new"));

  // Later writes to the same database still commit.
  setState(w.ref, "ascension", "later", "1");
  StateMaps good;
  good.character = {{"c", "1"}};
  good.ascension = {{"a", "1"}};
  w.hold(good);
  storeLoadedSettings(w.ref);
  w.settle();
  EXPECT_EQ(StateWorld::tableRows(w.stateFile(), "character"), (std::map<std::string, std::string>{{"c", "1"}}));
  // The row "later" was queued before the bulk store and is gone after it: the store replaces a
  // table's rows and does not merge with them.
  EXPECT_EQ(StateWorld::tableRows(w.stateFile(), "ascension_12"), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(StateWorld::tableRows(w.stateFile(), "day_12_3").empty()) << "an empty map empties its table";
}

// A database browser's unsaved change holds a write lock on the state file
// and lets readers read: a store of loaded settings waits for the lock, then
// is written whole, instead of failing at its first write.
TEST(StateVariables, ABulkStoreWaitsForAnotherProgramsWriteLock) {
  StateWorld w;
  w.hold({});
  setState(w.ref, "character", "old", "1");
  w.barrier();
  Database other(w.stateFile());
  runDbCommand(other, "BEGIN IMMEDIATE;", {});
  runDbCommand(other, "INSERT INTO \"character\"(name, value) VALUES('theirs', '1');", {});
  StateMaps loaded;
  loaded.character = {{"c", "1"}};
  w.hold(loaded);
  ::testing::internal::CaptureStdout();
  std::string failure = "not done";
  std::jthread store([&] {
    try {
      storeLoadedSettings(w.ref);
      failure.clear();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const bool waited = brassvane::testing::eventually(
      [&] { return w.states.waitingForLock("character-" + w.name + ".state.sqlite3"); },
      std::chrono::seconds(20));
  runDbCommand(other, "COMMIT;", {});
  store.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(waited);
  EXPECT_EQ(failure, "");
  w.settle();
  EXPECT_EQ(StateWorld::tableRows(w.stateFile(), "character"),
            (std::map<std::string, std::string>{{"c", "1"}}));
}

// Scope names are matched exactly, so "Day" is refused, and "fight" is only a name prefix, not a
// scope. An empty scope gives a message that ends after the colon.
TEST(StateVariables, RefusedCallsChangeNothing) {
  struct Row {
    const char* what;
    std::function<void(const RefType&)> call;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"set fight scope", [](const RefType& r) { setState(r, "fight", "x", "1"); },
       "Invalid state table type: fight"},
      {"get unknown scope", [](const RefType& r) { getState(r, "Day", "x"); },
       "Invalid state table type: Day"},
      {"unset unknown scope", [](const RefType& r) { unsetState(r, "", "x"); },
       "Invalid state table type: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StateWorld w;
    w.hold({});
    try {
      row.call(w.ref);
      ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), row.message);
    }
    EXPECT_EQ(w.held(), StateMaps{});
    EXPECT_EQ(w.stateSubmissions, 0);

    // A copy with the flag turned off gets the same bad scopes but another message, so the check
    // for loaded state comes before the check of the scope.
    RefType unloaded = w.ref;
    unloaded.stateLoaded = false;
    try {
      row.call(unloaded);
      ADD_FAILURE() << "no failure without loaded state";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid state while trying to read");
    }
  }
}

// Here the flag says loaded while no state is held. The scopes are valid, so the message can only
// come from the missing state, and nothing may be queued before that is noticed.
TEST(StateVariables, LoadedButEmptyStateFailsLikeUnloadedState) {
  StateWorld w;
  refSessionData(w.ref).stateVar.set(std::nullopt);
  const std::vector<std::function<void(const RefType&)>> calls = {
      [](const RefType& r) { getState(r, "day", "x"); },
      [](const RefType& r) { setState(r, "character", "x", "1"); },
      [](const RefType& r) { unsetState(r, "ascension", "x"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      calls[i](w.ref);
      ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid state while trying to read");
    }
  }
  EXPECT_EQ(w.stateSubmissions, 0);
}

TEST(StateVariables, TableNamesComeFromTheStatusNumbers) {
  struct Row {
    long long ascensions, days;
    std::string ascension_table, day_table, session_prefix;
  };
  // The ascension part is the status number plus one (11 gives 12, 0 gives 1, -5 gives -4), while
  // the day number is used as it is. A minus sign stays in the name, so such a table name must be
  // quoted in SQL.
  const std::vector<Row> rows = {
      {11, 3, "ascension_12", "day_12_3", "session_12_3_"},
      {0, 10, "ascension_1", "day_1_10", "session_1_10_"},
      {-5, -1, "ascension_-4", "day_-4_-1", "session_-4_-1_"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.day_table);
    StateWorld w;
    w.ascensions = row.ascensions;
    w.days = row.days;
    w.hold({});
    EXPECT_EQ(stateTableName(w.ref, "character"), "character");
    EXPECT_EQ(stateTableName(w.ref, "ascension"), row.ascension_table);
    EXPECT_EQ(stateTableName(w.ref, "day"), row.day_table);
    EXPECT_EQ(stateTableName(w.ref, "session"), row.session_prefix + w.sessionHash());
    try {
      // Request is a valid scope for variables but has no table, so asking for its table name
      // fails with the same message as an unknown scope.
      stateTableName(w.ref, "request");
      ADD_FAILURE();
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid state table type: request");
    }
    // Every name makes a valid table, negative numbers included.
    setState(w.ref, "day", "fight.d", "1");
    setState(w.ref, "session", "s", "1");
    w.settle();
    EXPECT_EQ(StateWorld::tableRows(w.stateFile(), row.day_table)["fight.d"], "1");
    EXPECT_EQ(StateWorld::tableRows(w.stateFile(), row.session_prefix + w.sessionHash())["s"], "1");
  }
}

}  // namespace
}  // namespace brassvane::state
