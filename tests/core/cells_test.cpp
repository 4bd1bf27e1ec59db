// The lock-free readiness marks that waiters poll before they sleep.
#include "core/cells.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace brassvane {
namespace {

// ready() must say whether pop() would return at once, after every kind of step.
TEST(BlockingQueueTest, ReadyTellsWhetherPopWouldReturnAtOnce) {
  BlockingQueue<int> queue;
  EXPECT_FALSE(queue.ready());
  queue.push(1);
  queue.push(2);
  EXPECT_TRUE(queue.ready());
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_TRUE(queue.ready()) << "one item is left";
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_FALSE(queue.ready());
  queue.push(3);
  EXPECT_EQ(queue.popFor(std::chrono::milliseconds(0)), 3);
  EXPECT_FALSE(queue.ready());
  queue.push(4);
  queue.push(5);
  EXPECT_EQ(queue.popAll().size(), 2u);
  EXPECT_FALSE(queue.ready());
  queue.push(6);
  queue.close();
  EXPECT_EQ(queue.pop(), 6);
  EXPECT_TRUE(queue.ready()) << "closed: pop returns nothing at once";
  EXPECT_EQ(queue.pop(), std::nullopt);
}

// Closes the queue when a test ends early, so that no producer thread waits on
// it for ever.
struct CloseOnExit {
  BlockingQueue<int>& queue;
  ~CloseOnExit() { queue.close(); }
};

// The ways a consumer takes items, each of which must make room for a waiting
// producer.
struct TakeWay {
  const char* name;
  std::function<std::vector<int>(BlockingQueue<int>&)> take;
};

std::vector<TakeWay> takeWays() {
  return {
      {"pop", [](BlockingQueue<int>& q) { return std::vector<int>{*q.pop()}; }},
      {"popFor",
       [](BlockingQueue<int>& q) { return std::vector<int>{*q.popFor(std::chrono::seconds(10))}; }},
      {"popAll",
       [](BlockingQueue<int>& q) {
         std::deque<int> all = q.popAll();
         return std::vector<int>(all.begin(), all.end());
       }},
  };
}

TEST(BoundedQueueTest, AProducerWaitsWhileFullAndGoesOnOnceAConsumerTakes) {
  for (const TakeWay& way : takeWays()) {
    SCOPED_TRACE(way.name);
    BlockingQueue<int> queue(2);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    int extra = 9;
    EXPECT_FALSE(queue.tryPush(extra)) << "full";
    EXPECT_EQ(extra, 9) << "a refused item is left to its owner";
    std::atomic<bool> started{false}, pushed{false};
    std::jthread producer([&] {
      started = true;
      pushed = queue.push(3);
    });
    CloseOnExit closer{queue};
    ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
    EXPECT_FALSE(pushed.load()) << "the push must wait for room";
    std::vector<int> taken = way.take(queue);
    ASSERT_TRUE(testing::eventually([&] { return pushed.load(); }));
    producer.join();
    while (queue.size() > 0) {
      std::vector<int> more = way.take(queue);
      taken.insert(taken.end(), more.begin(), more.end());
    }
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  }
}

TEST(BoundedQueueTest, CloseWakesEveryWaitingProducerAndKeepsWhatWasQueued) {
  BlockingQueue<int> queue(1);
  ASSERT_TRUE(queue.push(1));
  std::atomic<int> started{0}, refused{0}, room_waiters_back{0};
  {
    std::vector<std::jthread> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.emplace_back([&, i] {
        ++started;
        if (!queue.push(10 + i)) ++refused;
      });
    }
    waiting.emplace_back([&] {
      ++started;
      queue.waitForRoom();
      ++room_waiters_back;
    });
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 4; }));
    queue.close();
  }
  EXPECT_EQ(refused, 3) << "a push to a closed queue is refused, also one that waited";
  EXPECT_EQ(room_waiters_back, 1);
  int late = 4;
  EXPECT_FALSE(queue.tryPush(late));
  EXPECT_EQ(queue.pop(), 1) << "what was queued before the close is still taken";
  EXPECT_EQ(queue.pop(), std::nullopt);
}

// Several producers through a small bound: every item arrives, and each
// producer's items in the order it queued them.
TEST(BoundedQueueTest, NothingIsLostAndEachProducersOrderIsKept) {
  struct Row {
    size_t capacity;
    bool all_at_once;
  };
  for (Row row : {Row{1, false}, Row{1, true}, Row{3, false}, Row{3, true}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << row.capacity << ", popAll "
                                      << row.all_at_once);
    constexpr int kProducers = 4, kItems = 2000;
    BlockingQueue<int> queue(row.capacity);
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.push(p * kItems + i));
      });
    }
    CloseOnExit closer{queue};
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (received < kProducers * kItems) {
      std::deque<int> items;
      if (row.all_at_once) {
        items = queue.popAll();
      } else {
        items.push_back(*queue.pop());
      }
      ASSERT_LE(items.size(), row.capacity);
      for (int item : items) {
        ASSERT_EQ(item % kItems, next[item / kItems]++) << "producer " << item / kItems;
        ++received;
      }
    }
    producers.clear();
    EXPECT_EQ(queue.size(), 0u);
  }
}

// A consumer that queues an item for itself (a writer logging into its own
// channel) must not wait for the room that only it can make.
TEST(BoundedQueueTest, TheConsumersOwnPushNeverWaits) {
  BlockingQueue<int> queue(1);
  ASSERT_TRUE(queue.push(1));
  ASSERT_EQ(queue.pop(), 1);  // This thread is the consumer from here on.
  ASSERT_TRUE(queue.push(2));
  ASSERT_TRUE(queue.push(3)) << "past the bound, without waiting";
  std::atomic<bool> other_pushed{false};
  std::jthread other([&] {
    int item = 4;
    other_pushed = queue.tryPush(item);
  });
  other.join();
  EXPECT_FALSE(other_pushed.load()) << "another thread still finds the queue full";
  EXPECT_EQ(queue.pop(), 2);
  EXPECT_EQ(queue.pop(), 3);
}

TEST(OneShotTest, ReadyOnceFilledFromAnotherThread) {
  OneShot<int> slot;
  EXPECT_FALSE(slot.ready());
  std::thread filler([&] { slot.setValue(7); });
  EXPECT_TRUE(testing::eventually([&] { return slot.ready(); }));
  EXPECT_EQ(slot.get(), 7);
  filler.join();

  OneShot<int> failed;
  failed.setFailure(std::make_exception_ptr(std::runtime_error("no")));
  EXPECT_TRUE(failed.ready());
  EXPECT_THROW(failed.get(), std::runtime_error);
}

// A status slot is made full or empty, and taken back from another thread.
TEST(LockableCellTest, ReadyTellsWhetherTakeWouldReturnAtOnce) {
  LockableCell<int> empty;
  EXPECT_FALSE(empty.ready());
  LockableCell<int> cell(1);
  EXPECT_TRUE(cell.ready());
  EXPECT_EQ(cell.take(), 1);
  EXPECT_FALSE(cell.ready()) << "held by the taker";
  std::thread holder([&] { cell.put(2); });
  EXPECT_TRUE(testing::eventually([&] { return cell.ready(); }));
  EXPECT_EQ(cell.take(), 2);
  holder.join();
  cell.put(3);
  EXPECT_EQ(cell.read(), 3);
  EXPECT_TRUE(cell.ready()) << "read leaves the value in place";
}

}  // namespace
}  // namespace brassvane
