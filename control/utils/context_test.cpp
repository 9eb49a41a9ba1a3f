/*
 * Exercises the cancellation tree: propagation downward only, deadline inheritance, waking blocked
 * waiters, one-shot callbacks, and Unsubscribe blocking while its callback runs on another thread.
 */
#include "control/utils/context.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->Err().has_value());
  EXPECT_FALSE(ctx->WaitFor(1ms));
}

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = Context::WithCancel(root);
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(*grandchild->Err(), ErrCanceled);
  EXPECT_EQ(grandchild->Err()->Message(), "context canceled");

  auto [late, cancel_late] = Context::WithCancel(child);
  EXPECT_TRUE(late->Done()) << "a child of a cancelled context starts cancelled";
}

TEST(ContextTest, DeadlineIsInheritedAndReported) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // The child's 1h timeout is cut to the parent's 20ms deadline.
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(*child->Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child->Err()->Message(), "context deadline exceeded");
  // Cancelling after the deadline has passed records ErrDeadlineExceeded, matching what Err
  // already reported.
  cancel();
  EXPECT_EQ(*parent->Err(), ErrDeadlineExceeded) << "a passed deadline is not turned into a cancel";
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterUnsubscribe) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto keep = ctx->OnDone([&] { ++kept; });
  {
    // This subscription is destroyed at the closing brace, before the cancel, so its callback
    // never runs.
    auto drop = ctx->OnDone([&] { ++dropped; });
  }
  cancel();
  // The second cancel finds an error already stored and does nothing.
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int immediate = 0;
  auto after = ctx->OnDone([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
}

TEST(ContextTest, UnsubscribeWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false, finished = false;
  auto sub = std::make_unique<Subscription>(ctx->OnDone([&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  std::jthread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // Destroying the subscription must block until the 20ms callback returns.
  sub.reset();
  EXPECT_TRUE(finished);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // Each child is destroyed at the end of its iteration and its destructor removes its entry from
  // the parent, leaving only the callback below to run on cancel.
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel_child] = Context::WithCancel(parent);
    cancel_child();
  }
  int fired = 0;
  auto sub = parent->OnDone([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace utils
