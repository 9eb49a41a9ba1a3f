#include "control/utils/tasks.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(TaskGroupTest, DestructionJoinsEveryTask) {
  std::atomic<int> finished = 0;
  {
    TaskGroup group;
    std::latch go(1);
    for (int i = 0; i < 8; ++i) {
      group.Go([&] {
        go.wait();
        ++finished;
      });
    }
    go.count_down();
  }
  EXPECT_EQ(finished, 8);
}

TEST(TaskGroupTest, FinishedTasksAreReapedWhileOthersRun) {
  TaskGroup group;
  std::latch release(1);
  std::atomic<bool> long_done = false;
  group.Go([&] {
    release.wait();
    long_done = true;
  });
  // Many short tasks while one long task runs: each Go joins the ones that have ended, so the
  // long one is never waited for here.
  for (int i = 0; i < 200; ++i) group.Go([] {});
  EXPECT_FALSE(long_done);
  release.count_down();
  group.Wait();
  EXPECT_TRUE(long_done);
}

}  // namespace
}  // namespace utils
