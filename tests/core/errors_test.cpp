#include <gtest/gtest.h>

#include <thread>

#include "core/errors.h"
#include "core/records.h"

namespace brassvane {
namespace {

TEST(ErrorsTest, ShownForms) {
  Uri uri = uriFromString("http://www.example.com/fight.php?action=attack");
  auto cause = std::make_exception_ptr(UserError("connect failed"));
  struct Row {
    std::string shown;
    std::string expected;
  } rows[] = {
      {NotLoggedInException().what(), "Not logged in"},
      {HttpRequestException(uri, cause).what(),
       "Network connection error while loading /fight.php (exception: user error (connect "
       "failed))"},
      {InternalError("say \"hi\"\\\n").what(), "InternalError \"say \\\"hi\\\"\\\\\\n\""},
      {ApiPageException("<html>").what(), "Error loading API, page returned: <html>"},
      {UrlMismatchException("/a.php", uriFromString("http://u:pw@h/b.php")).what(),
       "Error loading URL: /a.php, received: http://u:...@h/b.php"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.shown, row.expected);

  // The shown text of the program's own failures keeps a zero byte and what follows.
  using namespace std::string_literals;
  struct Failure {
    std::exception_ptr failure;
    std::string expected;
  } failures[] = {
      {std::make_exception_ptr(UserError("a\0b"s)), "user error (a\0b)"s},
      {std::make_exception_ptr(ApiPageException("<\0>"s)),
       "Error loading API, page returned: <\0>"s},
      {std::make_exception_ptr(
           HttpRequestException(uri, std::make_exception_ptr(UserError("x\0y"s)))),
       "Network connection error while loading /fight.php (exception: user error (x\0y))"s},
      {std::make_exception_ptr(std::runtime_error("plain")), "plain"},
      {std::make_exception_ptr(42), "unknown failure"},
  };
  for (const auto& row : failures) EXPECT_EQ(shownFailure(row.failure), row.expected);
}

// A context whose status getter counts its fetches.
struct StatusFixture {
  std::atomic<int> fetches{0};
  RefType ref;

  // The getter captures this, so the fixture must stay at its address while ref is in use.
  explicit StatusFixture(bool fail_first = false) {
    auto data = std::make_shared<SessionDataType>();
    ref.otherStuff = OtherRefStuff{ConnectionType{}, data};
    ref.stateLoaded = false;
    ProcessingRefStuff p;
    p.statusGetter = [this, fail_first](const RefType& r, const std::string& label) {
      return statusSlotReader(r, label, [this, fail_first](const RefType&) -> std::string {
        // Counted before the failure is raised, so with fail_first the first successful text is
        // "status 2".
        int n = ++fetches;
        if (fail_first && n == 1) throw std::runtime_error("fetch failed");
        return "status " + std::to_string(n);
      });
    };
    ref.processingStuff = p;
  }
};

TEST(RecordsTest, OneFetchPerGeneration) {
  StatusFixture f;
  std::string a, b;
  // Either thread may come first; the other must get the text of the same fetch.
  std::thread t1([&] { a = readstatus(f.ref); });
  std::thread t2([&] { b = readstatus(f.ref); });
  t1.join();
  t2.join();
  EXPECT_EQ(f.fetches, 1);
  EXPECT_EQ(a, b);

  StatusFixture g;
  ensureStatusRead(g.ref, "proxy:statecheck");
  readstatus(g.ref);
  EXPECT_EQ(g.fetches, 1);
  auto held = refSessionData(g.ref).statusCacheVar.get()->read();
  // The label is that of the call that started the fetch; the later readstatus does not replace
  // it.
  EXPECT_EQ(held->second, "proxy:statecheck");
}

TEST(RecordsTest, FailedFetchLeavesSlotEmpty) {
  StatusFixture f(/*fail_first=*/true);
  EXPECT_THROW(readstatus(f.ref), std::runtime_error);
  EXPECT_EQ(refSessionData(f.ref).lastStatus.get(), std::nullopt);
  EXPECT_EQ(readstatus(f.ref), "status 2");
  EXPECT_EQ(refSessionData(f.ref).lastStatus.get(), "status 2");
}

TEST(RecordsTest, AbsentPartsFailLoudly) {
  RefType fresh;
  fresh.otherStuff = OtherRefStuff{ConnectionType{}, std::make_shared<SessionDataType>()};
  fresh.stateLoaded = false;
  try {
    getStateVar(fresh);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
  EXPECT_THROW(refFetchPage(fresh), InternalError);
  EXPECT_THROW(refConnection(RefType{}), InternalError);
}

}  // namespace
}  // namespace brassvane
