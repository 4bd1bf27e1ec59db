// The hand-over helpers of the page pipeline: a slot's continuation runs once,
// in the thread that fills the slot, and work taken by a waiter runs only once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/cells.h"
#include "core/run_once.h"

namespace brassvane {
namespace {

TEST(OneShotContinuation, RunsOnceInTheFillingThreadOrAtOnceWhenAlreadyFilled) {
  struct Case {
    const char* name;
    bool fillFirst;
    bool fail;
  };
  const Case cases[] = {
      {"set later", false, false},
      {"failed later", false, true},
      {"already set", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_shared<OneShot<int>>();
    auto fill = [&] {
      if (c.fail) {
        slot->setFailure(std::make_exception_ptr(std::runtime_error("no")));
      } else {
        slot->setValue(7);
      }
    };
    if (c.fillFirst) fill();
    std::thread::id ran_in;
    int runs = 0;
    // The continuation holds its own slot, as the request completion does.
    slot->whenFilled([slot, &ran_in, &runs] {
      ran_in = std::this_thread::get_id();
      ++runs;
      EXPECT_TRUE(slot->ready());
    });
    std::thread::id filler = std::this_thread::get_id();
    if (!c.fillFirst) {
      std::thread t([&] {
        filler = std::this_thread::get_id();
        fill();
        fill();  // A second fill is ignored and runs nothing.
      });
      t.join();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_in, filler);
    EXPECT_EQ(slot.use_count(), 1) << "the continuation was not released";
  }
}

TEST(OneShotContinuation, ASecondWaitingContinuationIsRefused) {
  OneShot<int> slot;
  slot.whenFilled([] {});
  EXPECT_THROW(slot.whenFilled([] {}), std::logic_error);
}

TEST(RunOnceTest, RacingTakersRunTheWorkExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> runs{0};
    auto work = std::make_shared<RunOnce>([&runs] { runs.fetch_add(1); });
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i) takers.emplace_back([work] { work->runHere(); });
    work->runHere();
    for (auto& t : takers) t.join();
    ASSERT_EQ(runs.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace brassvane
