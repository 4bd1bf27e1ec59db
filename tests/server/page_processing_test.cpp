// processPage with installed request functions: the outcome of a page load,
// and the page-load row, whose status after is the one of the load's own
// status slot once that slot's fetch has finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bridge/instance_cache.h"
#include "core/database.h"
#include "core/errors.h"
#include "core/thread_registry.h"
#include "server/page_processing.h"
#include "state/database_writer.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::server {
namespace {

class PageProcessingTest : public ::testing::Test {
 protected:
  PageProcessingTest() {
    std::filesystem::create_directory("scripts");
    script("return function(t) return t.text .. '<!--processed ' .. t.path .. t.query .. '-->' end\n");
    auto channel = std::make_shared<LogChannel>();
    ref.logStuff.requestLogChannel = channel;
    ref.logStuff.mainLogChannel = channel;
    ref.globalStuff = std::make_shared<GlobalRefStuff>();
    ref.globalStuff->pageThreads = std::make_shared<ThreadRegistry>();
    for (auto log : {&GlobalRefStuff::luaLog, &GlobalRefStuff::timingLog,
                     &GlobalRefStuff::filesDownloadedLog, &GlobalRefStuff::httpLog}) {
      (*ref.globalStuff).*log = std::make_shared<LogFile>("log.txt");
    }
    auto session = std::make_shared<SessionDataType>();
    StateMaps maps;
    maps.session = {{"character", "Tester"}, {"ascension number", "4"}};
    session->stateVar.set(HeldState{SessionKey{"Tester", 4, 2, "id"}, maps});
    session->withLogDatabase = [this](const RefType&, DbAction action) {
      rows_.push(std::move(action));
    };
    ConnectionType connection;
    connection.cookie = "PHPSESSID=abc123";
    ref.otherStuff = OtherRefStuff{connection, session};
    ref.stateLoaded = true;

    ProcessingRefStuff processing;
    processing.statusGetter = [](const RefType&, const std::string& label) {
      return StatusRead([label] { return StatusPair{"status before", label}; });
    };
    processing.fetchPage = [this](const RefType&, const Uri& uri, const OptParams&) {
      auto slot = std::make_shared<StatusSlot>();
      slot->markFetchPending();
      slots_.push_back(slot);
      RequestWaits waits;
      if (fail_fetch_) {
        waits.page = []() -> PageResult { throw NotLoggedInException(); };
      } else if (deferred_) {
        // Completed by the test, as a connection delivers an answer.
        PageResult page{"<p>" + uri.path + "</p>", uriFromString("http://game.test" + uri.toString()),
                        {}};
        auto result = std::make_shared<OneShot<PageResult>>();
        answers_.push_back([result, page] { result->setValue(page); });
        waits.page = [result] { return result->get(); };
        waits.whenDone = [result](std::function<void()> then) {
          result->whenFilled(std::move(then));
        };
      } else {
        PageResult page{"<p>" + uri.path + "</p>", uriFromString("http://game.test" + uri.toString()),
                        {}};
        waits.page = [page] { return page; };
      }
      waits.status = [slot] { return slot; };
      return waits;
    };
    ref.processingStuff = processing;
  }
  ~PageProcessingTest() override {
    ref.globalStuff->pageThreads->stopAndJoin();
    // Cached instances hold functions bound to the context, and so the session.
    bridge::clearLuaInstanceCache(refSessionData(ref));
  }

  static void script(const std::string& code) {
    std::ofstream("scripts/process-page.lua", std::ios::binary) << code;
  }

  // The status fetch of the load's slot ends, with a status or without one.
  static void finishFetch(StatusSlot& slot, std::optional<std::string> status) {
    slot.take();
    slot.put(status ? std::optional<StatusPair>(StatusPair{*status, "dl"}) : std::nullopt);
    slot.markFetchFinished();
  }

  // The row the logger queued, written to a real pageloads table and read back:
  // (statusbefore, statusafter, requestedurl, retrievedurl, pagetext).
  std::vector<std::string> loggedRow() {
    std::optional<DbAction> action = rows_.popFor(std::chrono::seconds(10));
    if (!action) return {};
    Database db("log.sqlite3");
    runDbCommand(db, state::kPageloadsTableSql, {});
    (*action)(db);
    auto rows = runDbQuery(
        db, "SELECT statusbefore, statusafter, requestedurl, retrievedurl, pagetext FROM pageloads;",
        {});
    std::vector<std::string> out;
    for (const DbValue& v : rows.at(0)) out.push_back(v.value().value_or("NULL"));
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cd_{dir_.path()};
  RefType ref;
  BlockingQueue<DbAction> rows_;
  std::vector<std::shared_ptr<StatusSlot>> slots_;
  bool fail_fetch_ = false;
  bool deferred_ = false;
  std::vector<std::function<void()>> answers_;
};

TEST_F(PageProcessingTest, RowWaitsForTheStatusOfItsOwnLoad) {
  ProcessedPageWait wait = processPage(ref, uriFromString("/fight.php?action=attack"), std::nullopt);
  ProcessedPage page = wait();
  EXPECT_FALSE(page.isErrorPage);
  EXPECT_EQ(page.text, "<p>/fight.php</p><!--processed /fight.php?action=attack-->");
  EXPECT_EQ(page.finalUri.toString(), "http://game.test/fight.php?action=attack");
  EXPECT_EQ(wait().text, page.text);  // The same outcome again.

  // The page is answered while its status is still being fetched, and a later
  // load has opened (and filled) a newer slot meanwhile: nothing is logged yet.
  refSessionData(ref).statusCacheVar.set(
      std::make_shared<StatusSlot>(StatusPair{"another load's status", "x"}));
  EXPECT_FALSE(rows_.popFor(std::chrono::milliseconds(50)));
  finishFetch(*slots_.at(0), "status after");

  EXPECT_EQ(loggedRow(), (std::vector<std::string>{"status before", "status after",
                                                   "/fight.php?action=attack",
                                                   "http://game.test/fight.php?action=attack",
                                                   "<p>/fight.php</p>"}));
}

// A fetch that tells when its answer is in: the page is processed and logged
// whether the caller waits at once, later, or never; when no thread can be
// started any more (the server is stopping) it is still processed.
TEST_F(PageProcessingTest, AFetchCompletedByItsConnectionIsProcessedWhoeverWaits) {
  deferred_ = true;
  const std::string processed = "<p>/main.php</p><!--processed /main.php-->";
  struct Case {
    const char* name;
    bool waitFirst;
    bool stopThreads;
  };
  const Case cases[] = {
      {"the caller waits before the answer", true, false},
      {"nobody waits", false, false},
      {"nobody waits and no thread can start", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    slots_.clear();
    ProcessedPageWait wait = processPage(ref, uriFromString("/main.php"), std::nullopt);
    ASSERT_EQ(answers_.size(), 1u);
    if (c.stopThreads) ref.globalStuff->pageThreads->stopAndJoin();
    std::optional<ProcessedPage> outcome;
    std::thread waiter;
    if (c.waitFirst) waiter = std::thread([&] { outcome = wait(); });
    std::thread connection(answers_[0]);
    connection.join();
    if (waiter.joinable()) waiter.join();
    if (c.stopThreads) {
      // Processed all the same, up to the logger that cannot start.
      EXPECT_NE(wait().text.find("Shutting down: not starting page logger"), std::string::npos);
      continue;
    }
    // The row comes before anyone but the early waiter asks for the outcome.
    finishFetch(*slots_.at(0), "status after");
    EXPECT_EQ(loggedRow().at(4), "<p>/main.php</p>");
    EXPECT_EQ((outcome ? *outcome : wait()).text, processed);
  }
}

TEST_F(PageProcessingTest, Outcomes) {
  struct Case {
    const char* name;
    std::string script;
    bool fail_fetch;
    std::vector<std::string> in_page;
    std::string final_uri;
    bool logged;
  };
  const Case cases[] = {
      {"script error", "return function(t) error('boom') end\n", false,
       {"<p>/a.php</p>", "process-page.lua error: ", "boom"}, "http://game.test/a.php", true},
      {"script gives nothing", "return function(t) end\n", false,
       {"process-page.lua error: Lua process call error, return values = []\n"},
       "http://game.test/a.php", true},
      {"fetch fails", "return function(t) return t.text end\n", true,
       {"{ Brassvane page processing. }", "process-page.lua exception: Not logged in"}, "/error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    bridge::clearLuaInstanceCache(refSessionData(ref));
    fail_fetch_ = c.fail_fetch;
    std::string console_text;
    ProcessedPage page;
    {
      testing::CapturedStdout console;
      page = processPage(ref, uriFromString("/a.php"), std::nullopt)();
      console_text = console.text();
    }
    EXPECT_TRUE(page.isErrorPage);
    for (const std::string& part : c.in_page) {
      EXPECT_NE(page.text.find(part), std::string::npos) << page.text;
    }
    EXPECT_EQ(page.finalUri.toString(), c.final_uri);
    finishFetch(*slots_.back(), "after");
    // Without a row the logger was never started: it starts before the outcome.
    if (c.logged) {
      EXPECT_FALSE(loggedRow().empty());
    } else {
      EXPECT_FALSE(rows_.popFor(std::chrono::milliseconds(0)));
    }
    EXPECT_NE(console_text.find(c.fail_fetch ? "Exception while processing page[/a.php]: "
                                               : "Error processing page[/a.php]: "),
              std::string::npos);
  }
}

TEST_F(PageProcessingTest, NoStatusAfterMeansNoRow) {
  ProcessedPage page = processPage(ref, uriFromString("/a.php"), std::nullopt)();
  EXPECT_FALSE(page.isErrorPage);
  finishFetch(*slots_.at(0), std::nullopt);  // The status fetch failed.
  ref.globalStuff->pageThreads->stopAndJoin();
  EXPECT_FALSE(rows_.popFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace brassvane::server
