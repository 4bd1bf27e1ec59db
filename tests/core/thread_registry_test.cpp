#include "core/thread_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/pipeline_server.h"

namespace brassvane {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Steps run on this thread so far.
thread_local int steps_here = 0;

TEST(ThreadRegistryTest, KeptThreadsRunTheNextFunctionsAndEndAfterTheirIdleTime) {
  const int base = testing::countThreads();
  {
    // Kept far longer than the test takes, so a stalled test thread cannot let
    // the kept thread end between two steps.
    ThreadRegistry registry(std::chrono::hours(1));
    int most = 0;
    for (int i = 0; i < 20; ++i) {
      std::promise<int> ran;
      ASSERT_TRUE(registry.start("step", [&ran] { ran.set_value(++steps_here); }));
      most = std::max(most, ran.get_future().get());
      ASSERT_TRUE(eventually([&] { return registry.idleCount() == 1; }));
    }
    // One after another, every step ran on the one kept thread.
    EXPECT_EQ(most, 20);
  }
  ThreadRegistry registry(200ms);
  std::promise<void> ran;
  ASSERT_TRUE(registry.start("step", [&ran] { ran.set_value(); }));
  ran.get_future().get();
  // Nothing more to do: the kept thread ends by itself.
  EXPECT_TRUE(eventually([&] { return testing::countThreads() == base; }))
      << testing::countThreads() << " threads, " << base << " before";
}

TEST(ThreadRegistryTest, FunctionsThatWaitForEachOtherEachGetAThread) {
  // However many are kept, a function never waits for a free thread: a chain
  // of functions each waiting for the one it started completes.
  for (auto keep : {0ms, 5000ms}) {
    SCOPED_TRACE(keep.count());
    ThreadRegistry registry(keep);
    constexpr int kDepth = 16;
    std::promise<void> last;
    std::function<void(int)> step = [&](int depth) {
      if (depth == kDepth) {
        last.set_value();
        return;
      }
      std::promise<void> inner_done;
      auto inner = inner_done.get_future();
      registry.start("chain", [&, depth, p = std::make_shared<std::promise<void>>(
                                             std::move(inner_done))] {
        step(depth + 1);
        p->set_value();
      });
      inner.wait();
    };
    ASSERT_TRUE(registry.start("chain", [&] { step(1); }));
    EXPECT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  }
}

// A producer of work waits on the functions still running; finished threads
// kept idle do not count, and the stop ends the wait.
TEST(ThreadRegistryTest, TheBusyWaitCountsOnlyRunningFunctionsAndEndsAtTheStop) {
  ThreadRegistry registry(10s);
  std::promise<void> first_gate, second_gate;
  std::shared_future<void> first = first_gate.get_future().share();
  std::shared_future<void> second = second_gate.get_future().share();
  ASSERT_TRUE(registry.start("first", [first] { first.wait(); }));
  ASSERT_TRUE(registry.start("second", [second] { second.wait(); }));
  EXPECT_FALSE(registry.waitBusyBelow(2, 0ms));
  EXPECT_TRUE(registry.waitBusyBelow(3, 0ms));
  first_gate.set_value();
  EXPECT_TRUE(registry.waitBusyBelow(2, 10s));
  EXPECT_EQ(registry.size(), 2u) << "the finished thread is kept, idle";
  EXPECT_FALSE(registry.waitBusyBelow(1, 0ms));
  std::jthread stopper([&] { registry.stopAndJoin(); });
  EXPECT_TRUE(registry.waitBusyBelow(1, 10s)) << "stopping ends the wait";
  second_gate.set_value();
}

TEST(ThreadRegistryTest, StopJoinsIdleThreadsAndRefusesNewOnes) {
  auto registry = std::make_unique<ThreadRegistry>(std::chrono::hours(1));
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) registry->start("step", [&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran.load() == 4; }));
  // Held by nothing but their idle wait of an hour, they end at once.
  auto stopped = std::async(std::launch::async, [&] { registry->stopAndJoin(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_FALSE(registry->start("late", [&] { ++ran; }));
  registry.reset();
  EXPECT_EQ(ran.load(), 4);
}

TEST(ThreadRegistryTest, WhatAFunctionHoldsIsReleasedBeforeItsThreadIdles) {
  ThreadRegistry registry(std::chrono::hours(1));
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::promise<void> ran;
  registry.start("hold", [held = std::move(held), &ran] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace brassvane
