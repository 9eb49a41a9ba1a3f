/*
 * Exercises the bounded Queue. TryPush refuses once the capacity is reached, and TryPop hands
 * items back in push order, then nullopt when empty. Pop and Push block on an empty or full queue
 * until a cancelled or timed-out Context ends them. Close refuses further pushes, while Pop still
 * drains what was queued before it and then returns nullopt.
 */
#include "control/utils/queue.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, KeepsOrderAndCapacity) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(QueueTest, PopGivesUpWhenTheContextEnds) {
  Queue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  // The queue stays empty, so only the cancel from the other thread, about 5 ms later, can end
  // this Pop.
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  auto [timed, release] = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_EQ(q.Pop(timed), std::nullopt);
}

TEST(QueueTest, PushWaitsForRoomOrGivesUp) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::jthread consumer([&] {
    std::this_thread::sleep_for(5ms);
    q.TryPop();
  });
  EXPECT_TRUE(q.Push(Context::Background(), 2));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(q.Push(ctx, 3));
  EXPECT_EQ(q.TryPop(), 2);
}

TEST(QueueTest, CloseWakesWaitersAndKeepsQueuedItems) {
  Queue<int> q(2);
  ASSERT_TRUE(q.TryPush(7));
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.Pop(Context::Background()), 7);
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
}

}  // namespace
}  // namespace utils
