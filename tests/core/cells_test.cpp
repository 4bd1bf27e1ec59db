// The lock-free readiness marks that waiters poll before they sleep.
#include "core/cells.h"

#include <gtest/gtest.h>

#include <thread>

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
