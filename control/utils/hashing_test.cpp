/*
 * Tests HashString's joining without separator, UnixMilli against the system clock and Error's
 * identity equality.
 */
#include "control/utils/hashing.h"

#include <gtest/gtest.h>

#include "control/utils/error.h"
#include "control/utils/timer.h"

namespace utils {
namespace {

TEST(HashStringTest, JoinsWithoutSeparator) {
  EXPECT_EQ(HashString({"abc"}), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HashString({"ab", "c"}), HashString({"abc"}));
  EXPECT_EQ(HashString({"a", "bc"}), HashString({"abc"}));
  EXPECT_EQ(HashString({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(UnixMilliTest, FollowsTheSystemClockNotNow) {
  auto saved = Now;
  // Now is pinned to the clock's epoch, yet UnixMilli still reports the real time, showing it does
  // not read Now; the hook is restored before asserting.
  Now = [] { return Clock::time_point{}; };
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::now().time_since_epoch()).count();
  auto ms = UnixMilli();
  Now = saved;
  EXPECT_GE(ms, before);
  EXPECT_LT(ms - before, 60'000);
}

TEST(ErrorTest, ComparesByIdentity) {
  Error fixed("same text");
  Error copy = fixed;
  EXPECT_EQ(fixed, copy);
  EXPECT_NE(fixed, Error("same text"));
  EXPECT_EQ(Errorf("id {} was not found", 9).Message(), "id 9 was not found");
  EXPECT_FALSE(fixed.HasCode());
  EXPECT_EQ(Error("x", 14).Code(), 14);
}

}  // namespace
}  // namespace utils
