/*
 * Checks two lookups that use the raw request function: finding a player's id by sending a whois
 * chat command, and fetching the character pane. FakeRequestFunctions supplies the replies, and
 * its recorded calls show the exact address sent. The player lookup first needs the pwd token from
 * the status, puts it into the request, and then searches the reply for a link; the pane needs no
 * status.
 */
#include "client/player_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "support/fake_request_functions.h"

namespace brassvane::client {
namespace {

using brassvane::testing::FakeCall;
using brassvane::testing::FakeRequestFunctions;

// The pwd value has to match the one in the expected request address below.
const char* kStatus =
    R"({"status":{"name":"Orvel","turnsplayed":1,"ascensions":0,"daysthisrun":1,"pwd":"a1b2"}})";

// The reply must hold exactly one matching link: two are refused even when they name the same
// player. The id is compared as text, and the 23-digit row passes although no 64-bit integer could
// hold it.
TEST(PlayerLookup, OneLinkGivesTheIdNoneOrSeveralGiveNothing) {
  struct Row {
    std::string reply;
    std::optional<std::string> id;
  };
  const std::vector<Row> rows = {
      {R"(<font color=green><a target=mainpane href="showplayer.php?who=1234567">Some Name</a> (#1234567))",
       "1234567"},
      {R"(x <a target=mainpane href="showplayer.php?who=98765432109876543210987">y)",
       "98765432109876543210987"},
      {"Unknown player.", std::nullopt},
      {R"(<a target=mainpane href="showplayer.php?who=5">A</a> <a target=mainpane href="showplayer.php?who=5">A</a>)",
       std::nullopt},
      {R"(<a target=mainpane href="showplayer.php?who=5"> <a target=mainpane href="showplayer.php?who=6">)",
       std::nullopt},
      // Other attributes, order, quoting or case are not the game's link.
      {R"(<a href="showplayer.php?who=5" target=mainpane>)", std::nullopt},
      {R"(<a target="mainpane" href="showplayer.php?who=5">)", std::nullopt},
      {R"(<a target=mainpane href='showplayer.php?who=5'>)", std::nullopt},
      {R"(<A target=mainpane href="showplayer.php?who=5">)", std::nullopt},
      {R"(<a target=mainpane href="showplayer.php?who=">)", std::nullopt},
      // The point before "php" matches any character.
      {R"(<a target=mainpane href="showplayerXphp?who=77">)", "77"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    FakeRequestFunctions fake;
    fake.setStatus(kStatus);
    fake.answer(row.reply, "http://game.test/submitnewchat.php");
    std::optional<WholeNumber> id = lookupPlayerId("Some Name", fake.ref());
    // Stops here on a difference, since row.id may be dereferenced below only when it has a value.
    ASSERT_EQ(id.has_value(), row.id.has_value());
    if (id) {
      EXPECT_EQ(id->text(), *row.id);
    }
    std::vector<FakeCall> calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "rawRequest");
    // The command "/whois Some Name" is form-encoded: the slash becomes %2F and the blanks become
    // "+".
    EXPECT_EQ(calls[0].uri.toString(), "/submitnewchat.php?pwd=a1b2&graf=%2Fwhois+Some+Name");
    EXPECT_EQ(calls[0].fields, std::nullopt);
    EXPECT_FALSE(calls[0].refreshStatus);
  }
}

TEST(PlayerLookup, FailuresBeforeAndAfterTheRequest) {
  {
    SCOPED_TRACE("no form token: nothing is sent");
    FakeRequestFunctions fake;
    fake.setStatus(R"({"status":{"name":"Orvel"}})");
    // A try block rather than EXPECT_THROW, because the message is checked too.
    try {
      lookupPlayerId("x", fake.ref());
      FAIL() << "no failure";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Error parsing API text pwd");
    }
    EXPECT_TRUE(fake.calls().empty());
  }
  {
    SCOPED_TRACE("answered at the login page");
    FakeRequestFunctions fake;
    fake.setStatus(kStatus);
    // The same final address rule as for the page fetches applies, so the login page is not
    // searched for a link.
    fake.answer("login", "http://game.test/login.php");
    EXPECT_THROW(lookupPlayerId("x", fake.ref()), NotLoggedInException);
  }
}

TEST(CharacterPane, FetchedRawWithoutStatusRefresh) {
  FakeRequestFunctions fake;
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal. Built from a plain char pointer, the string
  // would end at the zero byte, and the case would not show that this byte and 0xFF pass through.
  const std::string pane = "<html>\r\n<b>Orvel</b>\0\xff</html>"s;
  fake.answer(pane, "http://game.test/charpane.php?x=1");
  EXPECT_EQ(getCharpaneText(fake.ref()), pane);
  std::vector<FakeCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "rawRequest");
  EXPECT_EQ(calls[0].uri.toString(), "/charpane.php");
  EXPECT_FALSE(calls[0].refreshStatus);
  EXPECT_EQ(fake.statusReads(), 0);

  fake.answer("elsewhere", "http://game.test/main.php");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(getCharpaneText(fake.ref()), UrlMismatchException);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "got uri: http://game.test/main.php when raw-getting /charpane.php\n");
}

}  // namespace
}  // namespace brassvane::client
