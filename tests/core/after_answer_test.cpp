// Work started while a thread holds an AfterAnswer waits for the holder to let
// it go; without a holder it starts at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/after_answer.h"
#include "core/thread_registry.h"
#include "support/eventually.h"

namespace brassvane {
namespace {

// Polls until the count reaches `want` (or gives up); whether it is exactly that.
bool reaches(const std::atomic<int>& count, int want) {
  testing::eventually([&] { return count.load() >= want; });
  return count.load() == want;
}

TEST(AfterAnswerTest, HeldWorkStartsWhenLetGoAndOtherWorkAtOnce) {
  ThreadRegistry registry;
  std::atomic<int> ran{0};
  auto work = [&ran] { ran.fetch_add(1); };

  ASSERT_TRUE(startAfterAnswer(registry, "now", work));
  EXPECT_TRUE(reaches(ran, 1)) << "no holder: started at once";

  {
    AfterAnswer holder;
    EXPECT_TRUE(startAfterAnswer(registry, "held", work));
    {
      AfterAnswer inner;  // The innermost holder takes it.
      EXPECT_TRUE(startAfterAnswer(registry, "inner", work));
    }
    EXPECT_TRUE(reaches(ran, 2)) << "the inner holder started its own at its end";
    // Another thread holds nothing: its work starts at once.
    std::thread other([&] { startAfterAnswer(registry, "other", work); });
    other.join();
    EXPECT_TRUE(reaches(ran, 3));
    holder.startHeld();
    EXPECT_TRUE(reaches(ran, 4));
    EXPECT_TRUE(startAfterAnswer(registry, "held again", work));
  }
  EXPECT_TRUE(reaches(ran, 5)) << "the holder's end started what was left";

  registry.stopAndJoin();
  EXPECT_FALSE(startAfterAnswer(registry, "refused", work));
  {
    AfterAnswer holder;
    // Held work is dropped when the registry has stopped by the time it starts.
    EXPECT_TRUE(startAfterAnswer(registry, "dropped", work));
  }
  EXPECT_EQ(ran.load(), 5);
}

// Held clean-up runs in the holding thread itself when it lets go, after the
// held starts; without a holder, or past the limit, it runs at once.
TEST(AfterAnswerTest, HeldCleanUpRunsInTheHolderAfterTheStarts) {
  ThreadRegistry registry;
  std::vector<std::string> order;  // Written by this thread only.
  const std::thread::id self = std::this_thread::get_id();
  auto run = [&](std::string name) {
    runAfterAnswer([&order, &self, name] {
      EXPECT_EQ(std::this_thread::get_id(), self);
      order.push_back(name);
    });
  };

  run("no holder");
  EXPECT_EQ(order, std::vector<std::string>{"no holder"});
  order.clear();

  std::atomic<int> ran{0};
  size_t threads_at_first_clean_up = 0;
  {
    AfterAnswer holder;
    runAfterAnswer([&] {
      threads_at_first_clean_up = registry.size();
      order.push_back("first");
    });
    // Asked for after the first clean-up, started before it.
    ASSERT_TRUE(startAfterAnswer(registry, "start", [&] { ran.fetch_add(1); }));
    for (size_t i = 1; i < AfterAnswer::kHeldRunsLimit; ++i) run("held " + std::to_string(i));
    EXPECT_TRUE(order.empty());
    run("over the limit");
    EXPECT_EQ(order, std::vector<std::string>{"over the limit"});
  }
  ASSERT_EQ(order.size(), AfterAnswer::kHeldRunsLimit + 1);
  EXPECT_EQ(order[1], "first");
  EXPECT_EQ(order.back(), "held " + std::to_string(AfterAnswer::kHeldRunsLimit - 1));
  EXPECT_EQ(threads_at_first_clean_up, 1u);
  EXPECT_TRUE(reaches(ran, 1));
  registry.stopAndJoin();
}

// With a hand-over registry the holder is free at once: one thread of that
// registry starts what was held, then runs the clean-up. A registry that has
// stopped leaves both to the holder.
TEST(AfterAnswerTest, AHandOverThreadTakesWhatWasHeld) {
  ThreadRegistry registry;
  ThreadRegistry handover;
  const std::thread::id self = std::this_thread::get_id();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<bool> cleaned{false};
  std::thread::id cleaner;
  {
    AfterAnswer holder(&handover);
    ASSERT_TRUE(startAfterAnswer(registry, "row", [&] { started.fetch_add(1); }));
    runAfterAnswer([&, released] {
      cleaner = std::this_thread::get_id();
      released.wait_for(std::chrono::seconds(10));
      cleaned = true;
    });
  }
  EXPECT_FALSE(cleaned.load()) << "the holder waited for its clean-up";
  EXPECT_TRUE(reaches(started, 1));
  release.set_value();
  handover.stopAndJoin();
  EXPECT_TRUE(cleaned.load());
  EXPECT_NE(cleaner, self);

  // The hand-over registry has stopped: the holder does it all itself.
  std::thread::id later;
  {
    AfterAnswer holder(&handover);
    ASSERT_TRUE(startAfterAnswer(registry, "row", [&] { started.fetch_add(1); }));
    runAfterAnswer([&] { later = std::this_thread::get_id(); });
  }
  EXPECT_EQ(later, self);
  EXPECT_TRUE(reaches(started, 2));
  registry.stopAndJoin();
}

}  // namespace
}  // namespace brassvane
