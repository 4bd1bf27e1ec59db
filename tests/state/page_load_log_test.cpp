/*
 * Checks the rows that page loads leave in the run log, by logging through a prepared session and
 * then reading the table over a separate connection. It also covers the conditions under which
 * logging throws and leaves no log file, and the text form of local times. Time zones are set
 * through TZ, and tzset follows each change so that the C library picks it up.
 */
#include "state/page_load_log.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/errors.h"
#include "state_world.h"

namespace brassvane::state {
namespace {

using testing::ScopedEnv;
using testing::StateWorld;

// 2026-12-19 15:55:18.25 UTC.
const TimePoint kTime = TimePoint(std::chrono::seconds(1797695718)) + std::chrono::milliseconds(250);

std::vector<std::vector<std::optional<std::string>>> pageloads(const StateWorld& w) {
  // The 12 in the file name is the ascension number that sampleState puts in the session scope, so
  // the two must change together.
  Database db(directoryForKind("sqlite3 log") + w.name + "-12.ascension-log.sqlite3");
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (const auto& row : runDbQuery(db, "SELECT * FROM pageloads ORDER BY idx;", {})) {
    std::vector<std::optional<std::string>> values;
    for (const auto& v : row) values.push_back(v.value());
    rows.push_back(values);
  }
  return rows;
}

StateMaps sampleState() {
  StateMaps maps;
  maps.session = {{"character", "Hero"}, {"ascension number", "12"}};
  maps.request = {{"r", "1"}};
  // The quote, newline and byte 0xe9 exercise the escaping; in the logged text that byte appears
  // as decimal \233.
  maps.character = {{"q", "say \"hi\"\n\xe9"}};
  maps.day = {{"fight.m", "1"}};
  return maps;
}

TEST(PageLoadLog, ARowHoldsTheTenColumns) {
  // POSIX zone offsets count westward, so CET-1 is one hour ahead of UTC and 15:55 is logged as
  // 16:55.
  ScopedEnv tz("TZ", "CET-1");
  tzset();
  StateWorld w;
  w.hold(sampleState());
  const std::optional<StateMaps> before = sampleState();
  StateMaps after_maps = sampleState();
  after_maps.ascension = {{"a", "2"}};
  const std::optional<StateMaps> after = after_maps;
  const Uri requested = uriFromString("/fight.php?action=attack");
  const Uri retrieved = uriFromString("http://game.test/fight.php");

  ::testing::internal::CaptureStdout();
  log_page_result(w.ref, "{before}", kTime, before, requested,
                  Params{{"user", "me"}, {"password", "secret"}}, retrieved, "<html>\"page\"</html>",
                  "{after}", after);
  // This call and the next differ from each other only in the parameters, absent here and an empty
  // list there, which the table must keep apart as NULL and "[]".
  log_page_result(w.ref, "b", kTime, before, requested, std::nullopt, retrieved, "p", "a", after);
  log_page_result(w.ref, "b", kTime, before, requested, Params{}, retrieved, "p", "a", after);
  w.settle();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "opening log db: Hero-12.ascension-log.sqlite3\n");

  auto rows = pageloads(w);
  ASSERT_EQ(rows.size(), 3u);
  // The session and request scopes are filled in the sample but do not appear here, while an empty
  // ascension scope is still written out.
  const std::string state_before =
      R"([("character",fromList [("q","say \"hi\"\n\233")]),("ascension",fromList []),("day",fromList [("fight.m","1")])])";
  const std::string state_after =
      R"([("character",fromList [("q","say \"hi\"\n\233")]),("ascension",fromList [("a","2")]),("day",fromList [("fight.m","1")])])";
  // Compared by position with SELECT *, so the order must match the table's columns, starting with
  // idx. The password's value is logged as "...".
  std::vector<std::optional<std::string>> expected = {
      "1",
      "2026-12-19 16:55:18.25 CET",
      "{before}",
      "{after}",
      state_before,
      state_after,
      w.sessionHash(),
      "/fight.php?action=attack",
      R"([("user","me"),("password","...")])",
      "http://game.test/fight.php",
      "<html>\"page\"</html>"};
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(rows[1][8], std::nullopt) << "no parameters: NULL";
  EXPECT_EQ(rows[2][8], "[]") << "an empty list";
  EXPECT_EQ(rows[2][0], "3");
}

TEST(PageLoadLog, NoRowWithoutWhatTheRowNeeds) {
  struct Row {
    const char* what;
    std::optional<std::string> cookie;
    bool loaded;
    bool with_status;
    bool states;
    bool session_character;
    std::string console;
  };
  // Each row breaks one requirement and meets the others, so a failure points to the one named in
  // its first field.
  const std::vector<Row> rows = {
      {"cookie without session id", "other=1", true, true, true, true, ""},
      {"state not loaded", "PHPSESSID=abc123", false, true, true, true,
       "State invalid while logging and trying to get session state\n"},
      {"no state in the item", "PHPSESSID=abc123", true, true, false, true, ""},
      {"no character in the session scope", "PHPSESSID=abc123", true, true, true, false, ""},
      {"no status read yet", "PHPSESSID=abc123", true, false, true, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StateWorld w(row.cookie);
    StateMaps held = sampleState();
    // Without the character in the session scope, logging must fail even though the session key
    // still names Hero.
    if (!row.session_character) held.session.erase("character");
    w.session->stateVar.set(HeldState{SessionKey{"Hero", 12, 3, "x"}, held});
    if (row.with_status) w.session->lastStatus.set(w.statusText());
    w.ref.stateLoaded = row.loaded;
    std::optional<StateMaps> state;
    if (row.states) state = sampleState();
    ::testing::internal::CaptureStdout();
    // The failure reaches the caller directly, and the check for the file below shows that the log
    // was not even opened.
    EXPECT_ANY_THROW(log_page_result(w.ref, "b", kTime, state, uriFromString("/a.php"), std::nullopt,
                                     uriFromString("/a.php"), "p", "a", state));
    w.settle();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.console);
    EXPECT_FALSE(std::filesystem::exists(directoryForKind("sqlite3 log") + "Hero-12.ascension-log.sqlite3"));
  }
}

TEST(PageLoadLog, LocalTimeCarriesTheZone) {
  struct Row {
    const char* tz;
    TimePoint time;
    std::string text;
  };
  const TimePoint whole = TimePoint(std::chrono::seconds(1797695718));
  // A fraction loses its trailing zeros, so 120 microseconds print as .00012, and whole seconds
  // have no fraction at all. The angle brackets allow a zone name made of a sign and digits.
  const std::vector<Row> rows = {
      {"UTC0", whole, "2026-12-19 15:55:18 UTC"},
      {"CET-1", whole + std::chrono::microseconds(120), "2026-12-19 16:55:18.00012 CET"},
      {"<+0530>-5:30", whole, "2026-12-19 21:25:18 +0530"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz);
    ScopedEnv tz("TZ", row.tz);
    tzset();
    EXPECT_EQ(localTimeText(row.time), row.text);
  }
  // The last zone setting has gone out of scope by now; this makes the library read TZ again, so
  // later tests do not inherit the +0530 zone.
  tzset();
}

}  // namespace
}  // namespace brassvane::state
