// Work started while a thread holds an AfterAnswer waits for the holder to let
// it go; without a holder it starts at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/after_answer.h"
#include "core/thread_registry.h"

namespace brassvane {
namespace {

// Polls until the count reaches `want` (or gives up after ten seconds).
bool reaches(const std::atomic<int>& count, int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count.load() < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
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

}  // namespace
}  // namespace brassvane
