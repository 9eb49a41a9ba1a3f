/*
 * Checks WorkQueue: three hundred jobs on a three-thread queue all run before its destructor
 * returns, on no more than three threads, and a job blocked on a latch leaves the second thread
 * free.
 */
#include "control/utils/work_queue.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(WorkQueueTest, RunsEveryJobOnAtMostItsThreads) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> done = 0;
  {
    WorkQueue queue(3);
    for (int i = 0; i < 300; ++i) {
      queue.Post([&] {
        {
          std::lock_guard lock(mu);
          seen.insert(std::this_thread::get_id());
        }
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 300) << "the destructor runs what is queued";
  EXPECT_LE(seen.size(), 3u);
}

TEST(WorkQueueTest, OneBlockedJobDoesNotHoldTheOthers) {
  WorkQueue queue(2);
  std::latch release(1);
  std::latch second(1);
  queue.Post([&] { release.wait(); });
  queue.Post([&] { second.count_down(); });
  // Returns only once the second job has run while the first still blocks.
  second.wait();
  release.count_down();
}

}  // namespace
}  // namespace utils
