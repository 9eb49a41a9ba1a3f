/*
 * Checks RetryHandler against a clock that the fixture moves by hand through utils::Now, so every
 * connection lasts an exact time. The cases cover the first wait and its precomputed successor,
 * ten quick connections doubling up to the 60 s cap, a refusal that changes nothing until Reset,
 * the strict "longer than the wait" start-over, and a zero limit.
 */
#include "control/utils/retry.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Drives utils::Now by hand so that elapsed times are exact.
class RetryHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Now;
    Now = [this] { return now_; };
  }
  // Restoring the saved function matters because the installed lambda captures this fixture, which
  // dies after the test.
  void TearDown() override { Now = saved_; }
  void Advance(nanoseconds d) { now_ += d; }

  Clock::time_point now_ = Clock::time_point(1'700'000'000s);
  std::function<Clock::time_point()> saved_;
};

TEST_F(RetryHandlerTest, NewHandlerStartsAtTheInitialWait) {
  struct Case {
    std::uint64_t max;
    nanoseconds cap, initial, want_next;
  };
  // In the second case 4 s doubled is 8 s, so the 5 s cap decides the next wait.
  for (const Case& c : {Case{10, 60s, 1s, 2s}, Case{3, 5s, 4s, 5s}}) {
    auto h = NewRetryHandler(c.max, c.cap, c.initial);
    EXPECT_EQ(h.Retries(), 0u);
    EXPECT_EQ(h.WaitTime(), c.initial);
    EXPECT_EQ(h.NextWaitTime(), c.want_next);
  }
}

TEST_F(RetryHandlerTest, QuickConnectionsDoubleUpToTheCapThenRefuse) {
  auto h = NewRetryHandler(10, 60s, 1s);
  std::vector<nanoseconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  for (std::size_t i = 0; i < want.size(); ++i) {
    h.Update();
    // Half of the wait never exceeds it, so each Retry advances: 1 s becomes 2 s, 2 s becomes 4 s,
    // and from 32 s on the cap holds the wait at 60 s.
    Advance(h.WaitTime() / 2);  // the connection ends before the current wait elapsed
    ASSERT_TRUE(h.Retry().has_value()) << i;
    EXPECT_EQ(h.WaitTime(), want[i]) << i;
    EXPECT_EQ(h.Retries(), i + 1);
    EXPECT_EQ(h.NextWaitTime(), std::min<nanoseconds>(2 * want[i], 60s));
  }
  h.Update();
  auto refused = h.Retry();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrMaxRetries);
  EXPECT_EQ(refused.error().Message(), "max retries reached");
  // Refusal changes nothing, even after a connection that lasted hours.
  Advance(5h);
  EXPECT_FALSE(h.Retry().has_value());
  EXPECT_EQ(h.Retries(), 10u);
  EXPECT_EQ(h.WaitTime(), 60s);
  h.Reset();
  EXPECT_EQ(h.Retries(), 0u);
  EXPECT_EQ(h.WaitTime(), 1s);
  EXPECT_TRUE(h.Retry().has_value());
}

TEST_F(RetryHandlerTest, StartsOverOnlyAfterMoreThanTheCurrentWait) {
  auto h = NewRetryHandler(10, 60s, 1s);
  ASSERT_TRUE(h.Retry().has_value());  // wait 2 s
  ASSERT_TRUE(h.Retry().has_value());  // wait 4 s
  h.Update();
  Advance(4s);  // exactly the wait: no start-over
  ASSERT_TRUE(h.Retry().has_value());
  EXPECT_EQ(h.WaitTime(), 8s);
  EXPECT_EQ(h.Retries(), 3u);
  h.Update();
  // One nanosecond past the 8 s wait starts over, and the restart granted here counts as the first
  // again.
  Advance(8s + 1ns);
  ASSERT_TRUE(h.Retry().has_value());
  EXPECT_EQ(h.WaitTime(), 1s);
  EXPECT_EQ(h.Retries(), 1u);
  EXPECT_EQ(h.NextWaitTime(), 2s);
}

TEST_F(RetryHandlerTest, ZeroLimitRefusesAtOnce) {
  auto h = NewRetryHandler(0, 60s, 1s);
  auto r = h.Retry();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrMaxRetries);
  EXPECT_EQ(h.Retries(), 0u);
}

}  // namespace
}  // namespace utils
