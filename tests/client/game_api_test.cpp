#include "client/game_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/fake_request_functions.h"

namespace brassvane::client {
namespace {

using brassvane::testing::FakeRequestFunctions;

// Compared as exact text, so parameter order and the plus signs standing for spaces both matter.
const std::string kStatusPath =
    "/api.php?what=status,inventory&for=brassvane+3.0-release-candidate-3+by+Orvel&format=json";

// "value: ..." or the kind and message of the failure.
std::string outcome(const std::function<std::string()>& read) {
  // The specific handlers have to come before std::exception, which would otherwise take those
  // that derive from it. The message is dropped in the last case, so rows expecting "generic
  // failure" don't pin its wording.
  try {
    return "value: " + read();
  } catch (const InternalError& e) {
    return "InternalError: " + e.message();
  } catch (const ConnectionException& e) {
    return std::string("ConnectionException: ") + e.what();
  } catch (const std::exception&) {
    return "generic failure";
  }
}

// An unlisted field name raises logic_error inside `outcome`, so it reads as "generic failure" and
// not as a test crash.
std::string readField(const ApiInfo& info, const std::string& field) {
  return outcome([&]() -> std::string {
    if (field == "name") return info.name();
    if (field == "pwd") return info.pwd();
    if (field == "turnsPlayed") return info.turnsPlayed().text();
    if (field == "ascension") return info.ascension().text();
    if (field == "daysThisRun") return info.daysThisRun().text();
    throw std::logic_error("no such field");
  });
}

TEST(ApiInfo, FieldsFollowTheTextAndNumberRules) {
  const std::string base = R"("name":"Orvel","turnsplayed":100,"ascensions":4,"daysthisrun":2,"pwd":"f00d")";
  struct Row {
    std::string status;  // The members of "status", or a whole status text after "!".
    const char* field;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {base, "name", "value: Orvel"},
      {base, "turnsPlayed", "value: 100"},
      {base, "ascension", "value: 5"},
      {base, "daysThisRun", "value: 2"},
      {base, "pwd", "value: f00d"},
      {R"("ascensions":0)", "ascension", "value: 1"},
      {R"("ascensions":null)", "ascension", "value: 1"},
      {R"("ascensions":"12")", "ascension", "value: 13"},
      {R"("ascensions":99)", "ascension", "value: 100"},
      {R"("ascensions":-1)", "ascension", "value: 0"},
      {R"("ascensions":-10)", "ascension", "value: -9"},
      {R"("ascensions":99999999999999999999999)", "ascension", "value: 100000000000000000000000"},
      // A number beyond the double range reads; it is rounded on its exact value.
      {base + R"(,"hp":1e400,"mp":-1e999)", "turnsPlayed", "value: 100"},
      {R"("daysthisrun":2e400)", "daysThisRun", "value: 2" + std::string(400, '0')},
      {R"("turnsplayed":10.5)", "turnsPlayed", "value: 10"},
      {R"("turnsplayed":11.5)", "turnsPlayed", "value: 12"},
      {R"("turnsplayed":10.500000000000000000001)", "turnsPlayed", "value: 11"},
      {R"("turnsplayed":1.15e1)", "turnsPlayed", "value: 12"},
      {R"("turnsplayed":-2.5)", "turnsPlayed", "value: -2"},
      {R"("turnsplayed":" 42")", "turnsPlayed", "value: 42"},
      {R"("turnsplayed":"4x")", "turnsPlayed", "generic failure"},
      {R"("turnsplayed":"4.5")", "turnsPlayed", "generic failure"},
      {R"("daysthisrun":true)", "daysThisRun", "InternalError: Error parsing API number daysthisrun"},
      {R"("daysthisrun":[1])", "daysThisRun", "InternalError: Error parsing API number daysthisrun"},
      {R"("daysthisrun":{})", "daysThisRun", "InternalError: Error parsing API number daysthisrun"},
      {R"("name":"x")", "daysThisRun", "InternalError: Error parsing API number daysthisrun"},
      {R"("name":7)", "name", "InternalError: Error parsing API text name"},
      {R"("name":null)", "name", "InternalError: Error parsing API text name"},
      {R"("name":"first","name":"second")", "name", "value: first"},
      {R"("pwd":"")", "pwd", "value: "},
      {"!<html>no</html>", "name", "generic failure"},
      {"![1,2]", "ascension", "generic failure"},
      {R"(!{"status":[]})", "pwd", "generic failure"},
      {R"(!{"status":"x"})", "turnsPlayed", "generic failure"},
      {R"(!{"inventory":{}})", "name", "generic failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status + " / " + row.field);
    const std::string text =
        row.status[0] == '!' ? row.status.substr(1) : R"({"status":{)" + row.status + "}}";
    ApiInfo info = parseApiInfo(RefType{}, text);
    // Read twice: the failure stays and the value does not change.
    EXPECT_EQ(readField(info, row.field), row.expected);
    EXPECT_EQ(readField(info, row.field), row.expected);
  }
}

TEST(ApiInfo, MissingPwdFailsOnlyWhenRead) {
  FakeRequestFunctions fake;
  fake.setStatus(R"({"status":{"name":"Orvel","turnsplayed":"7","ascensions":2,"daysthisrun":1}})");
  ApiInfo info = getApiInfo(fake.ref());
  EXPECT_EQ(info.name(), "Orvel");
  EXPECT_EQ(info.turnsPlayed().text(), "7");
  EXPECT_EQ(info.ascension().text(), "3");
  EXPECT_EQ(info.daysThisRun().text(), "1");
  // The reply was accepted without this member, so its absence shows up here, after the four other
  // fields have read normally.
  EXPECT_EQ(readField(info, "pwd"), "InternalError: Error parsing API text pwd");
  // The status was read through the context's status getter, and no page fetched.
  EXPECT_EQ(fake.statusReads(), 1);
  EXPECT_TRUE(fake.calls().empty());
}

TEST(GetStatus, ReturnsAnObjectReplyAndPrintsAnyOtherBetweenRules) {
  struct Row {
    std::string reply;
    bool ok;
  };
  const std::vector<Row> rows = {
      {R"({"status":{"name":"x"},"inventory":{}})", true},
      {"{}", true},
      {"<html><body>Error</body></html>", false},
      {"[1,2]", false},
      {"\"status\"", false},
      {"", false},
      {R"({"status":)", false},
      {R"({"status":{"hp":1e400},"inventory":{"1":-1e400}})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    FakeRequestFunctions fake;
    fake.answer(row.reply, "http://game.test/api.php?what=status,inventory");
    ::testing::internal::CaptureStdout();
    std::string result = outcome([&] { return getStatus(fake.ref()); });
    std::string console = ::testing::internal::GetCapturedStdout();
    if (row.ok) {
      EXPECT_EQ(result, "value: " + row.reply);
      EXPECT_EQ(console, "");
    } else {
      EXPECT_EQ(result, "ConnectionException: Error loading API, page returned: " + row.reply);
      EXPECT_EQ(console,
                "API status,inventory returned:\n  ===\n\n" + row.reply + "\n\n  ===\n\n\n");
    }
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].function, "rawRequest");
    EXPECT_EQ(fake.calls()[0].uri.toString(), kStatusPath);
    EXPECT_FALSE(fake.calls()[0].refreshStatus);
  }
}

// The body isn't JSON either, yet neither the printout nor the API loading error appears: the
// final address is judged before the content.
TEST(GetStatus, LostLoginIsNotLoggedInAndPrintsNothing) {
  FakeRequestFunctions fake;
  fake.answer("<html>login</html>", "http://game.test/login.php");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(getStatus(fake.ref()), NotLoggedInException);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Keeps the order in which the counts are stored, so the expected strings also check ordering.
std::string describeCounts(const InventoryCounts& counts) {
  std::string out;
  for (const auto& [id, count] : counts) out += "(" + id.text() + "," + count.text() + ")";
  return out;
}

// Counts round like the status numbers: 2.5 to 2 and 3.5 to 4. A repeated id keeps both places in
// the list, but both take the first value, so 5:1, 9:2, 5:8 gives (5,1)(9,2)(5,1). For the same
// reason a bad first value fails even when a later one is good. Ids and counts may be longer than
// a machine integer holds, and one bad entry fails the whole list.
TEST(Inventory, CountsInReplyOrderAndFailuresOnUse) {
  struct Row {
    std::string inventory;  // The "inventory" member's JSON, or nothing.
    const char* expected;
  };
  const std::vector<Row> rows = {
      {R"({"25":3,"1":"7"})", "value: (25,3)(1,7)"},
      {R"({})", "value: "},
      {R"({"4":2.5,"6":3.5,"8":"12"})", "value: (4,2)(6,4)(8,12)"},
      {R"({"5":1,"9":2,"5":8})", "value: (5,1)(9,2)(5,1)"},
      {R"({"5":"x","5":8})", "generic failure"},
      {R"({"123456789012345678901234":99999999999999999999})",
       "value: (123456789012345678901234,99999999999999999999)"},
      {R"([])", "generic failure"},
      {R"({"x":1})", "generic failure"},
      {R"({"3":true})", "generic failure"},
      {R"({"3":null})", "generic failure"},
      {"", "generic failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.inventory);
    FakeRequestFunctions fake;
    // The outer object is left open here so that the inventory member can be added; the closing
    // brace comes with setStatus. An empty row string means the member is absent, not empty.
    std::string status = R"({"status":{})";
    if (!row.inventory.empty()) status += R"(,"inventory":)" + row.inventory;
    fake.setStatus(status + "}");
    // Called outside `outcome` because a bad inventory must not throw here; it fails at get().
    Deferred<InventoryCounts> counts = getInventoryCounts(fake.ref());
    EXPECT_EQ(outcome([&] { return describeCounts(counts.get()); }), row.expected);
  }
}

// The first id is good and the second isn't, so the message has to name "x1". Its exact wording is
// part of what is checked.
TEST(Inventory, NameThatDoesNotReadFailsWithTheReadMessage) {
  FakeRequestFunctions fake;
  fake.setStatus(R"({"inventory":{"12":1,"x1":2}})");
  Deferred<InventoryCounts> counts = getInventoryCounts(fake.ref());
  try {
    counts.get();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "read_e error: for type Maybe Int: (\"x1\",Nothing)");
  }
}

// Separates two failure times. Text that isn't a JSON object makes the getter itself throw; an
// object that lacks the wanted member still returns a Deferred, which throws at get().
TEST(StatusObjects, UndecodableStatusFailsAtOnceMissingMemberOnUse) {
  FakeRequestFunctions fake;
  fake.setStatus(R"({"status":{"name":"Orvel","level":3},"inventory":{"1":2}})");
  EXPECT_EQ(writeJsonValue(getCharStatusObj(fake.ref()).get()), R"({"name":"Orvel","level":3})");
  EXPECT_EQ(getInventoryObj(fake.ref()).get().size(), 1u);

  fake.setStatus(R"({"other":1})");
  Deferred<JsonValue> status = getCharStatusObj(fake.ref());
  Deferred<JsonObject> inventory = getInventoryObj(fake.ref());
  // ok() reports the held failure without raising it, so a caller can test before reading.
  EXPECT_FALSE(status.ok());
  EXPECT_THROW(status.get(), std::runtime_error);
  EXPECT_THROW(inventory.get(), std::runtime_error);

  for (const char* text : {"<html>", "[]"}) {
    SCOPED_TRACE(text);
    fake.setStatus(text);
    EXPECT_THROW(getCharStatusObj(fake.ref()), std::runtime_error);
    EXPECT_THROW(getInventoryObj(fake.ref()), std::runtime_error);
    EXPECT_THROW(getInventoryCounts(fake.ref()), std::runtime_error);
  }
}

// Here an array is a good reply, unlike for the status query: the reply only has to be JSON, and
// its shape is left to the caller.
TEST(ItemQuery, QueuedAtOnceJsonReturnedOtherRepliesPrinted) {
  struct Row {
    std::string reply;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {R"({"id":"42","name":"bean","descid":"77"})", R"(value: {"id":"42","name":"bean","descid":"77"})"},
      {R"([1,{"a":null}])", R"(value: [1,{"a":null}])"},
      {"<html>no such item</html>",
       "ConnectionException: Error loading API, page returned: <html>no such item</html>"},
      {"", "ConnectionException: Error loading API, page returned: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    FakeRequestFunctions fake;
    fake.answer(row.reply, "http://game.test/api.php");
    std::function<JsonValue()> action = getItemInfoObjAsync(WholeNumber(42), fake.ref());
    // Checked before the action runs, which proves that the request is queued by the call itself
    // and that the action just collects the answer.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].uri.toString(),
              "/api.php?what=item&for=brassvane+3.0-release-candidate-3+by+Orvel&format=json&id=42");
    EXPECT_FALSE(fake.calls()[0].refreshStatus);
    ::testing::internal::CaptureStdout();
    std::string result = outcome([&] { return writeJsonValue(action()); });
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, row.expected);
    if (result.starts_with("value")) {
      EXPECT_EQ(console, "");
    } else {
      EXPECT_EQ(console, "API item returned:\n  ===\n\n" + row.reply + "\n\n  ===\n\n\n");
    }
  }
}

// Queueing succeeds and the failure comes from the action. The page would also fail as JSON, so
// the silent console shows that the address check runs before the parse and its printout.
TEST(ItemQuery, FinalAddressFailuresPassThroughWithoutThePrintout) {
  FakeRequestFunctions fake;
  fake.answer("<html>maintenance</html>", "http://game.test/maint.php");
  std::function<JsonValue()> action = getItemInfoObjAsync(WholeNumber(1), fake.ref());
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(action(), NotLoggedInException);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace brassvane::client
