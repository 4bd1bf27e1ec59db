/*
 * Checks how the character, ascension and day maps are mirrored into one member of a JSON settings
 * object and read back from it. Each test drives a StateWorld whose fake page answers a request
 * without fields with its settings text and replaces that text with the posted "bar", so a store
 * followed by a load passes through the same string. A store fetches first and posts second; a
 * load compares the entry with the current status and the held maps before it replaces anything.
 * hold() comes before a store or load because it sets both the last status and the key of the held
 * maps.
 */
#include "state/server_mirror.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/errors.h"
#include "core/json.h"
#include "state/state_variables.h"
#include "state_world.h"

namespace brassvane::state {
namespace {

using testing::StateWorld;

// The entry expected for StateWorld's default status: ascensions 11 gives "12", day 3 gives
// "12-3", and the turn count is written as a string. Each map is itself text, so its quotes are
// escaped once more inside the JSON. The day state is empty although the first test holds
// fight.monster, because fight names are left out of the entry.
const std::string kExampleEntry =
    R"({"character":{"name":"Hero","state":"fromList [(\"alpha\",\"1\")]"},"ascension":{"ascension":"12","state":"fromList []"},"day":{"ascension-day":"12-3","state":"fromList []"},"timestamp":{"turnsplayed":"5000"}})";

// Gives the value of the first pair with this name. An absent name gives a marker text, so a
// failed comparison shows it instead of ending the test with an exception.
std::string field(const Params& fields, const std::string& name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "<missing>";
}

// Ends the capture on both paths, because googletest allows one stdout capture at a time and a
// throw that left it open would break the next call. The exception is passed on so that callers
// can still expect it.
template <typename Fn>
std::string console(Fn&& fn) {
  ::testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

TEST(ServerMirror, StoreReplacesTheMemberAndPostsTheWholeObject) {
  StateWorld w;
  // The mirrored member appears twice here, once as a string and once as an object. Both must go,
  // and the new entry is added at the end, while a, b and c keep their order and values.
  w.settings = R"({"a":1,"brassvane state":"old","b":[true,null],"brassvane state":{"x":"y"},"c":"z"})";
  StateMaps maps;
  maps.character = {{"alpha", "1"}};
  maps.day = {{"fight.monster", "3"}};
  maps.session = {{"s", "1"}};
  maps.request = {{"r", "1"}};
  w.hold(maps);

  EXPECT_EQ(writeJsonValue(makeStateJSON(w.ref)), kExampleEntry);
  std::string out = console([&] { storeStateOnServer(w.ref); });

  ASSERT_EQ(w.requests.size(), 2u);
  EXPECT_EQ(w.requests[0].uri.toString(), settingsFetchPath());
  EXPECT_FALSE(w.requests[0].fields.has_value());
  EXPECT_EQ(w.requests[1].uri.toString(), "/actionbar.php");
  const Params& posted = w.requests[1].fields.value();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0], (std::pair<std::string, std::string>{"action", "set"}));
  EXPECT_EQ(posted[1], (std::pair<std::string, std::string>{"for", "brassvane " + programVersion + " by Orvel"}));
  EXPECT_EQ(posted[2], (std::pair<std::string, std::string>{"format", "json"}));
  // The byte count printed below is the size of this whole object, not of the entry alone.
  const std::string bar = R"({"a":1,"b":[true,null],"c":"z","brassvane state":)" + kExampleEntry + "}";
  EXPECT_EQ(field(posted, "bar"), bar);
  EXPECT_EQ(out, "stored settings on server (" + std::to_string(bar.size()) + " bytes.)\n");

  // The same maps again: nothing is sent or printed.
  EXPECT_EQ(console([&] { storeStateOnServer(w.ref); }), "");
  EXPECT_EQ(w.requests.size(), 2u);
  // A fight variable or an unchanged value leaves the triple as it was.
  setState(w.ref, "day", "fight.other", "1");
  setState(w.ref, "character", "alpha", "1");
  // Session variables are no part of the entry, so even a changed value sends nothing.
  setState(w.ref, "session", "s", "2");
  EXPECT_EQ(w.requests.size(), 2u);
  // A day name without the "fight." prefix changes the entry, so setState itself fetches and
  // posts. posts() counts just the requests with fields: one from the first store and one from
  // here.
  setState(w.ref, "day", "mood", "good");
  EXPECT_EQ(w.posts(), 2u);
  EXPECT_NE(w.settings.find(R"(\"mood\",\"good\")"), std::string::npos);
}

// The last stored JSON must stay unset when a store fails. Were it recorded too early, the next
// call with the same maps would take them as already stored and send nothing.
TEST(ServerMirror, AFailedStoreSendsNothingAndTriesAgainNextTime) {
  struct Row {
    const char* settings;
    const char* final_path;
  };
  // The first two rows fail on the body, which is not a JSON object. The other two have a good
  // body but end at another path than the one asked for; an empty final_path leaves the path
  // alone.
  const std::vector<Row> rows = {
      {"[1,2]", ""},
      {"not json", ""},
      {"{}", "/login.php"},
      {"{}", "/elsewhere.php"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings + std::string(" ") + row.final_path);
    StateWorld w;
    w.settings = row.settings;
    w.finalPathOverride = row.final_path;
    StateMaps maps;
    maps.character = {{"alpha", "1"}};
    w.hold(maps);
    EXPECT_ANY_THROW(console([&] { storeStateOnServer(w.ref); }));
    EXPECT_EQ(w.posts(), 0u);
    EXPECT_FALSE(w.session->lastStoredStateJson.get().has_value());
  }
  // The held maps do not change between the two calls, so the single post shows that the failed
  // attempt did not count as a store.
  StateWorld w;
  w.finalPathOverride = "/login.php";
  w.hold({});
  EXPECT_THROW(storeStateOnServer(w.ref), NotLoggedInException);
  w.finalPathOverride.clear();
  storeStateOnServer(w.ref);
  EXPECT_EQ(w.posts(), 1u);
}

// Gives each map one marker name (sc, sa, sd), so a replaced map can be told from a local one.
// Without turns the timestamp member is left out altogether. The order of the members matters: the
// malformed entries below are made by index, 1 for ascension and 2 for day.
JsonValue entry(const std::string& character_name, const std::string& ascension,
                const std::string& ascension_day, std::optional<std::string> turns) {
  JsonObjectBuilder b;
  b.add("character", JsonObjectBuilder()
                         .addString("name", character_name)
                         .addString("state", R"(fromList [("sc","1")])")
                         .build());
  b.add("ascension", JsonObjectBuilder()
                         .addString("ascension", ascension)
                         .addString("state", R"(fromList [("sa","1")])")
                         .build());
  b.add("day", JsonObjectBuilder()
                   .addString("ascension-day", ascension_day)
                   .addString("state", R"(fromList [("sd","1")])")
                   .build());
  if (turns) b.add("timestamp", JsonObjectBuilder().addString("turnsplayed", *turns).build());
  return b.build();
}

// An entry is recent when its turn count is not below the local note: 1200 against 1200 is recent,
// 1199 is old, and without a note even 1 is recent. Character, ascension and day are then compared
// in that order and the first mismatch ends the loading, so with ascension "11" only the character
// map is replaced although the day text matches. The "loading" line of a map is printed before its
// comparison, so it also appears for the map that is refused.
TEST(ServerMirror, LoadStateJsonReplacesWhatIsRecentAndMatches) {
  const StateMap local_character = {{"lc", "1"}, {"turnsplayed last state change", "1200"}};
  const StateMap local_ascension = {{"la", "1"}};
  const StateMap local_day = {{"ld", "1"}, {"fight.x", "1"}};
  const StateMap sc = {{"sc", "1"}}, sa = {{"sa", "1"}}, sd = {{"sd", "1"}};
  struct Row {
    const char* what;
    bool local_note;
    JsonValue entry;
    // JSON text naming what was replaced; "account" and "skills" both stand for the character map.
    std::string result;
    std::vector<std::string> lines;
    StateMap character, ascension, day;
  };
  const std::vector<Row> rows = {
      {"all match, equal turns", true, entry("Hero", "12", "12-3", "1200"),
       R"(["account","skills","ascension flags","day flags"])",
       {R"(server settings are recent (1200,Just "1200"))", "loading character state",
        "loading ascension state", "loading day state", "storing loaded settings."},
       sc, sa, sd},
      {"old", true, entry("Hero", "12", "12-3", "1199"), R"(["Nothing"])",
       {R"(server settings are old (1199,Just "1200"))", "storing loaded settings."},
       local_character, local_ascension, local_day},
      {"no local note", false, entry("Hero", "12", "12-3", "1"),
       R"(["account","skills","ascension flags","day flags"])",
       {"server settings are recent (1,Nothing)"}, sc, sa, sd},
      {"other character", true, entry("Villain", "12", "12-3", "1300"), R"(["Nothing"])",
       {R"(server settings are recent (1300,Just "1200"))", "loading character state",
        "storing loaded settings."},
       local_character, local_ascension, local_day},
      {"other ascension", true, entry("Hero", "11", "12-3", "1300"), R"(["account","skills"])",
       {"loading ascension state"}, sc, local_ascension, local_day},
      {"other day", true, entry("Hero", "12", "12-2", "1300"),
       R"(["account","skills","ascension flags"])", {"loading day state"}, sc, sa, local_day},
      {"no timestamp", true, entry("Hero", "12", "12-3", std::nullopt), R"(["Nothing"])",
       {"no turnsplayed timestamp for server settings", "storing loaded settings."},
       local_character, local_ascension, local_day},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StateWorld w;
    StateMaps maps;
    maps.character = local_character;
    if (!row.local_note) maps.character.erase("turnsplayed last state change");
    maps.ascension = local_ascension;
    maps.day = local_day;
    maps.request = {{"r", "1"}};
    w.hold(maps);
    std::string result;
    std::string out = console([&] { result = loadStateJSON(w.ref, row.entry); });
    EXPECT_EQ(result, row.result);
    // Each line is looked for on its own, so a row may list just part of the output, and the order
    // is not checked.
    for (const auto& line : row.lines) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;
    StateMap expected_character = row.character;
    if (!row.local_note && expected_character == local_character) {
      expected_character.erase("turnsplayed last state change");
    }
    StateMaps now = w.held();
    EXPECT_EQ(now.character, expected_character);
    EXPECT_EQ(now.ascension, row.ascension);
    EXPECT_EQ(now.day, row.day);
    EXPECT_EQ(now.request, (StateMap{{"r", "1"}}));
    // The tables hold exactly the maps in memory afterwards.
    w.settle();
    // Rows that keep the local day map expect fight.x here as well: fight names stay out of the
    // server entry but do go into the table.
    EXPECT_EQ(StateWorld::tableRows(w.stateFile(), "day_12_3"),
              (std::map<std::string, std::string>(row.day.begin(), row.day.end())));
  }
}

TEST(ServerMirror, LoadStateJsonRefusesMalformedEntriesBeforeChangingAnything) {
  // Only the day state is bad here, while character and ascension could be replaced. Unchanged
  // maps afterwards show that the whole entry is parsed before the first replacement.
  JsonValue bad_state = entry("Hero", "12", "12-3", "1300");
  (*bad_state.getObject())[2].value = JsonObjectBuilder()
                                          .addString("ascension-day", "12-3")
                                          .addString("state", "not a map")
                                          .build();
  JsonValue no_ascension = entry("Hero", "12", "12-3", "1300");
  no_ascension.getObject()->erase(no_ascension.getObject()->begin() + 1);
  const std::vector<std::pair<const char*, JsonValue>> rows = {
      {"not an object", JsonValue::string("x")},
      {"number value", readJson(R"({"timestamp":{"turnsplayed":1300}})")},
      {"member not an object", readJson(R"({"timestamp":"1300"})")},
      {"turnsplayed not a number", readJson(R"({"timestamp":{"turnsplayed":"12a"}})")},
      {"turnsplayed missing", readJson(R"({"timestamp":{}})")},
      {"day state not a map", bad_state},
      {"ascension missing", no_ascension},
  };
  for (const auto& [what, bad] : rows) {
    SCOPED_TRACE(what);
    StateWorld w;
    StateMaps maps;
    maps.character = {{"lc", "1"}};
    w.hold(maps);
    EXPECT_ANY_THROW(console([&] { loadStateJSON(w.ref, bad); }));
    EXPECT_EQ(w.held(), maps);
    // hold() writes memory only, so the count is still zero unless the load itself queued
    // something.
    EXPECT_EQ(w.stateSubmissions, 0) << "no bulk store";
  }
}

// A missing member gives nullopt, which differs from the text ["Nothing"] that a load gives when
// an entry was found but no map was taken from it.
TEST(ServerMirror, LoadStateFromServerReadsTheFirstMember) {
  StateWorld w;
  w.hold({});
  w.settings = R"({"other":1})";
  std::optional<std::string> result;
  EXPECT_EQ(console([&] { result = loadStateFromServer(w.ref); }), "");
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(w.stateSubmissions, 0);

  // The second member of the same name is an empty object, so the full result list can only come
  // from the first one. Its turn count of 1 is enough because no local note is held.
  w.settings = R"({"brassvane state":)" + writeJsonValue(entry("Hero", "12", "12-3", "1")) +
               R"(,"brassvane state":{}})";
  console([&] { result = loadStateFromServer(w.ref); });
  EXPECT_EQ(result, R"(["account","skills","ascension flags","day flags"])");
  EXPECT_EQ(w.held().day, (StateMap{{"sd", "1"}}));

  // What a store writes reads back as the same maps.
  w.settings = "{}";
  storeStateOnServer(w.ref);
  StateMaps stored = w.held();
  // Emptying the held maps makes sure that the comparison sees values read back from the page and
  // not ones left in memory.
  w.hold({});
  console([&] { result = loadStateFromServer(w.ref); });
  EXPECT_EQ(w.held().character, stored.character);
  EXPECT_EQ(w.held().day, stored.day);
}

}  // namespace
}  // namespace brassvane::state
