/*
 * Checks the page fetch functions against fake request functions, without a network. A case
 * scripts a page and the address it came from, calls a member with fake.ref(), and compares the
 * text or exception; the recorded calls show which request function ran and with what arguments.
 * Members that compare the final address with the requested one share one table of addresses,
 * while the processed ones hand back the page as it came. The async member splits sending from its
 * result, so it also has a case of its own.
 */
#include "client/page_fetch.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/fake_request_functions.h"

namespace brassvane::client {
namespace {

using brassvane::testing::FakeCall;
using brassvane::testing::FakeRequestFunctions;

// Runs `fetch`, giving "text: ..." or the name of the exception raised, and what
// was printed meanwhile.
struct Outcome {
  // The "text: " prefix keeps a page apart from an exception name, whatever the page says.
  std::string result;
  std::string console;
};
// Turns the ways a fetch can end into one string. Handlers are tried in order, so the general
// std::exception one has to stay last or it could take the specific failures. Catching them here
// also lets the capture end after a failed fetch; left open, it would swallow later output, and
// gtest allows one capture of stdout at a time.
Outcome runCaptured(const std::function<std::string()>& fetch) {
  Outcome out;
  ::testing::internal::CaptureStdout();
  try {
    out.result = "text: " + fetch();
  } catch (const NotLoggedInException&) {
    out.result = "NotLoggedInException";
  } catch (const UrlMismatchException& e) {
    out.result = "UrlMismatchException " + e.requested() + " | " + e.received().toString();
  } catch (const std::exception& e) {
    out.result = std::string("other: ") + e.what();
  }
  out.console = ::testing::internal::GetCapturedStdout();
  return out;
}

// Gives the functions that check the final address one common signature, so the address table can
// run over them without knowing which needs fields or a second step.
struct CheckingMember {
  const char* name;
  std::function<std::string(const std::string&, const RefType&)> fetch;
};

// postPageText gets a fixed field, since the address check does not depend on it. The async member
// is run at once by the trailing call, so its check shows up like that of the blocking ones. The
// table is static, which keeps the returned reference valid.
const std::vector<CheckingMember>& checkingMembers() {
  static const std::vector<CheckingMember> members = {
      {"getPageText", [](const std::string& p, const RefType& r) { return getPageText(p, r); }},
      {"postPageText",
       [](const std::string& p, const RefType& r) { return postPageText(p, {{"a", "b"}}, r); }},
      {"rawGetPageText",
       [](const std::string& p, const RefType& r) { return rawGetPageText(p, r); }},
      {"rawGetPageTextAsync",
       [](const std::string& p, const RefType& r) { return rawGetPageTextAsync(p, r)(); }},
  };
  return members;
}

// Paths are compared as exact text, with query and fragment left out: what=status against
// what=other still matches, while a different case, a trailing slash or a missing leading slash
// does not. A match comes first, so asking for /login.php and getting it is a page. Otherwise
// login.php or maint.php means not logged in, and another path is a mismatch, which also prints a
// line. So "charpane.php" is a mismatch when /charpane.php comes back, but not logged in when
// /login.php does.
TEST(FinalAddressCheck, SamePathGivesTextLoginOrMaintIsNotLoggedInOtherIsMismatch) {
  struct Row {
    const char* requested;
    // The address the fake reports as the one the page finally came from.
    const char* final_uri;
    const char* result;
    const char* console;
  };
  const std::vector<Row> rows = {
      {"/charpane.php", "http://game.test/charpane.php", "text: the page", ""},
      {"/api.php?what=status", "http://game.test/api.php?what=other", "text: the page", ""},
      {"/api.php?what=status", "http://game.test/api.php", "text: the page", ""},
      {"/game.php", "http://game.test/game.php?x=1#top", "text: the page", ""},
      {"/login.php", "http://game.test/login.php", "text: the page", ""},
      {"/charpane.php", "http://game.test/login.php?notloggedin=1", "NotLoggedInException", ""},
      {"/api.php?what=status", "http://game.test/maint.php", "NotLoggedInException", ""},
      {"charpane.php", "http://game.test/login.php", "NotLoggedInException", ""},
      {"/api.php?what=status", "http://game.test/game.php?a=b",
       "UrlMismatchException /api.php?what=status | http://game.test/game.php?a=b",
       "got uri: http://game.test/game.php?a=b when raw-getting /api.php?what=status\n"},
      {"charpane.php", "http://game.test/charpane.php",
       "UrlMismatchException charpane.php | http://game.test/charpane.php",
       "got uri: http://game.test/charpane.php when raw-getting charpane.php\n"},
      {"/Charpane.php", "http://game.test/charpane.php",
       "UrlMismatchException /Charpane.php | http://game.test/charpane.php",
       "got uri: http://game.test/charpane.php when raw-getting /Charpane.php\n"},
      {"/main.php", "http://game.test/main.php/", "UrlMismatchException /main.php | http://game.test/main.php/",
       "got uri: http://game.test/main.php/ when raw-getting /main.php\n"},
  };
  for (const CheckingMember& member : checkingMembers()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(member.name) + " " + row.requested + " -> " + row.final_uri);
      // A fresh fake for each pair of member and row, so no script or recorded call carries over.
      FakeRequestFunctions fake;
      fake.answer("the page", row.final_uri);
      Outcome out = runCaptured([&] { return member.fetch(row.requested, fake.ref()); });
      EXPECT_EQ(out.result, row.result);
      EXPECT_EQ(out.console, row.console);
    }
  }
}

// Pins the request function behind each member and what is passed to it. The async row drops the
// returned action without running it and still expects one recorded call, because the request goes
// out when the action is made.
TEST(PageFetchFamily, EachMemberUsesItsRequestFunction) {
  struct Row {
    const char* member;
    std::function<void(const RefType&)> call;
    const char* function;
    // No value means a request without form fields, and an empty list means a post with none in
    // it, so the two must stay distinct.
    OptParams fields;
    bool refresh;
  };
  const std::string path = "/choice.php?whichchoice=1";
  // The lambdas hold path by reference, so it has to outlive the table.
  const std::vector<Row> rows = {
      {"getProcessedPage", [&](const RefType& r) { getProcessedPage(path, r); }, "processPage",
       std::nullopt, true},
      {"postProcessedPage", [&](const RefType& r) { postProcessedPage(path, {}, r); },
       "processPage", Params{}, true},
      {"postProcessedPage fields",
       [&](const RefType& r) { postProcessedPage(path, {{"option", "1"}, {"pwd", "x"}}, r); },
       "processPage", Params{{"option", "1"}, {"pwd", "x"}}, true},
      {"getPageText", [&](const RefType& r) { getPageText(path, r); }, "fetchPage", std::nullopt,
       true},
      {"postPageText", [&](const RefType& r) { postPageText(path, {}, r); }, "fetchPage",
       Params{}, true},
      {"rawGetPageText", [&](const RefType& r) { rawGetPageText(path, r); }, "rawRequest",
       std::nullopt, false},
      {"rawGetPageTextAsync", [&](const RefType& r) { rawGetPageTextAsync(path, r); },
       "rawRequest", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    FakeRequestFunctions fake;
    row.call(fake.ref());
    std::vector<FakeCall> calls = fake.calls();
    // An assertion rather than an expectation, because calls[0] below needs an element to exist.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, row.function);
    EXPECT_EQ(calls[0].uri, uriFromString(path));
    EXPECT_EQ(calls[0].fields, row.fields);
    EXPECT_EQ(calls[0].refreshStatus, row.refresh);
    // The wish for a refresh is handed on as a flag; the member does not read the status itself.
    EXPECT_EQ(fake.statusReads(), 0);
  }
}

// For the processed members the page is the answer even when it came from elsewhere: /fight.php is
// asked for, /error comes back, and neither an exception nor a console line results. The address
// is returned beside the text, so the caller can still look at it.
TEST(PageFetchFamily, ProcessedMembersReturnTheErrorPageUnchecked) {
  FakeRequestFunctions fake;
  fake.setProcessedErrorPage(true);
  fake.answer("{ error page }", "http://game.test/error");
  ::testing::internal::CaptureStdout();
  auto got = getProcessedPage("/fight.php", fake.ref());
  auto posted = postProcessedPage("/fight.php", {{"action", "attack"}}, fake.ref());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(got.first, "{ error page }");
  EXPECT_EQ(got.second.path, "/error");
  EXPECT_EQ(posted, got);
}

TEST(PageFetchFamily, AsyncActionIsQueuedAtOnceAndFailsOnlyWhenRun) {
  FakeRequestFunctions fake;
  const Uri requested = uriFromString("http://game.test/api.php");
  fake.setHandler([&](const FakeCall&) -> PageResult {
    throw HttpRequestException(requested, std::make_exception_ptr(std::runtime_error("reset")));
  });
  // Making the action must not throw although the handler fails the request; the failure is held
  // back until the action runs.
  std::function<std::string()> action = rawGetPageTextAsync("/api.php?what=item", fake.ref());
  EXPECT_EQ(fake.calls().size(), 1u);
  // Run twice because the action has to keep its outcome: a plain std::future gives its result
  // once, and a second get() on it is not allowed.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_THROW(action(), HttpRequestException);
  }
  // The blocking members pass the request failure through unchanged.
  EXPECT_THROW(rawGetPageText("/api.php", fake.ref()), HttpRequestException);
  EXPECT_THROW(getPageText("/api.php", fake.ref()), HttpRequestException);
  EXPECT_THROW(getProcessedPage("/api.php", fake.ref()), HttpRequestException);
}

}  // namespace
}  // namespace brassvane::client
