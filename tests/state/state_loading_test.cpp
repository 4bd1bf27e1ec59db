/*
 * Checks when state is read from the database into the held maps and what a load changes besides
 * them. The key is made of the name, ascension, day and session hash, and a load reads only when
 * it differs from the key already held. The tests write tables through the database writer, call
 * load(), and change the day in the fake status to get a new key. A marker in the instance cache
 * shows whether a load went through.
 */
#include "state/state_loading.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "state/state_tables.h"
#include "state/state_variables.h"
#include "state_world.h"

namespace brassvane::state {
namespace {

using testing::StateWorld;

// Writes rows without setting the held state, so the first load still finds no key. It waits for
// the writer, so the rows are in the table before load() reads them.
void seed(StateWorld& w, const std::string& table, const StateMap& rows) {
  w.session->lastStatus.set(w.statusText());
  withStateDatabaseWaiting(w.ref, [table, rows](Database& db) {
    for (const auto& [n, v] : rows) writeStateRow(db, table, n, v);
  });
}

// The tests only count the entries and never run one, so a null instance is enough.
void cacheOneInstance(StateWorld& w) {
  w.session->luaInstanceCache.set(LuaInstanceMap{{{"scripts/x.lua", "whenever"}, nullptr}});
}

// Loads and gives what went to the console.
std::string load(StateWorld& w) {
  ::testing::internal::CaptureStdout();
  try {
    loadStateFromDatabase(w.ref);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Both day tables hold the name d, with the day number as its value, so the loaded value tells
// which table was read.
TEST(StateLoading, LoadsOnANewKeyOnlyAndEmptiesTheInstanceCache) {
  StateWorld w;
  seed(w, "character", {{"c", "1"}});
  seed(w, "ascension_12", {{"a", "1"}});
  seed(w, "day_12_3", {{"d", "3"}});
  seed(w, "day_12_4", {{"d", "4"}});
  cacheOneInstance(w);

  std::string out = load(w);
  EXPECT_NE(out.find("loading state from DB...\n"), std::string::npos);
  EXPECT_NE(out.find("DB:Retrieving session data...\nDB:retrieved name=Hero\n"), std::string::npos);
  EXPECT_TRUE(w.session->luaInstanceCache.get().empty());
  SessionKey key = w.session->stateVar.get()->first;
  EXPECT_EQ(key, (SessionKey{"Hero", 12, 3, w.sessionHash()}));
  StateMaps expected;
  // There is no session table yet, so these four are computed from the status; ascension number is
  // ascensions plus one, 11 giving "12".
  expected.session = {{"character", "Hero"}, {"pwd", "pwd123"}, {"ascension number", "12"}, {"day", "3"}};
  expected.character = {{"c", "1"}};
  expected.ascension = {{"a", "1"}};
  expected.day = {{"d", "3"}};
  EXPECT_EQ(w.held(), expected);

  // Same key: nothing is read, printed or emptied; request variables stay.
  setState(w.ref, "request", "r", "1");
  cacheOneInstance(w);
  int submissions = w.stateSubmissions;
  EXPECT_EQ(load(w), "");
  EXPECT_EQ(w.stateSubmissions, submissions);
  EXPECT_EQ(w.session->luaInstanceCache.get().size(), 1u);
  EXPECT_EQ(w.held().request, (StateMap{{"r", "1"}}));

  // A new day reloads.
  w.days = 4;
  EXPECT_NE(load(w).find("loading state from DB..."), std::string::npos);
  EXPECT_TRUE(w.session->luaInstanceCache.get().empty());
  EXPECT_EQ(w.held().day, (StateMap{{"d", "4"}}));
  EXPECT_TRUE(w.held().request.empty());
  EXPECT_EQ(w.held().session.at("day"), "4");
}

// What decides is whether the table has a "character" row, not whose name is in it: "Other" is
// kept although the status says Hero. Without that row the table's x is left out of memory and the
// computed variables are used instead.
TEST(StateLoading, TheSessionTableIsUsedOnlyWhenItNamesTheCharacter) {
  struct Row {
    StateMap table;
    StateMap expected;
    bool computed;
  };
  const std::vector<Row> rows = {
      {{{"character", "Other"}, {"x", "1"}}, {{"character", "Other"}, {"x", "1"}}, false},
      {{{"x", "1"}},
       {{"character", "Hero"}, {"pwd", "pwd123"}, {"ascension number", "12"}, {"day", "3"}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.computed);
    StateWorld w;
    seed(w, "session_12_3_" + w.sessionHash(), row.table);
    std::string out = load(w);
    EXPECT_EQ(w.held().session, row.expected);
    EXPECT_EQ(out.find("DB:Retrieving") != std::string::npos, row.computed);
    w.settle();
    // The computed variables are never written to the table.
    auto stored = StateWorld::tableRows(w.stateFile(), "session_12_3_" + w.sessionHash());
    EXPECT_EQ(stored, (std::map<std::string, std::string>(row.table.begin(), row.table.end())));
  }
}

// The new maps, the new key and the emptied cache must take effect together, and only after every
// table was read. Otherwise a failure would leave old maps under a new key.
TEST(StateLoading, AFailedLoadLeavesTheHeldStateAndCacheAlone) {
  StateWorld w;
  seed(w, "day_12_3", {{"d", "3"}});
  load(w);
  StateMaps before = w.held();
  SessionKey key_before = w.session->stateVar.get()->first;

  // A value that is not text in the next day's table.
  withStateDatabaseWaiting(w.ref, [](Database& db) {
    createStateTable(db, "day_12_4");
    // SQLite keeps a blob literal as a blob whatever the column's declared type, so the reader
    // meets a value that is not text.
    runDbCommand(db, "INSERT INTO day_12_4(name, value) VALUES('bad', X'00');", {});
  });
  w.days = 4;
  cacheOneInstance(w);
  try {
    load(w);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error loading state from database");
  }
  EXPECT_EQ(w.held(), before);
  EXPECT_EQ(w.session->stateVar.get()->first, key_before);
  EXPECT_EQ(w.session->luaInstanceCache.get().size(), 1u);

  // A later action on the same writer still runs.
  setState(w.ref, "character", "after", "1");
  w.settle();
  EXPECT_EQ(StateWorld::tableRows(w.stateFile(), "character")["after"], "1");
}

// Without PHPSESSID there is no hash for the last part of the key. The load fails before it queues
// a database action, so no state is held under an incomplete key.
TEST(StateLoading, ACookieWithoutSessionIdGivesNoKey) {
  StateWorld w("other=1");
  EXPECT_THROW(getSessionKey(w.ref), InternalError);
  EXPECT_THROW(loadStateFromDatabase(w.ref), InternalError);
  EXPECT_FALSE(w.session->stateVar.get().has_value());
  EXPECT_EQ(w.stateSubmissions, 0);
}

}  // namespace
}  // namespace brassvane::state
