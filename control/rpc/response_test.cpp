/*
 * Checks AgentStateText, the response builders and ExtractError against the agency state enum,
 * using fixed values and no network.
 */
#include "control/rpc/response.h"

#include <gtest/gtest.h>

#include "control/utils/timer.h"

namespace rpc {
namespace {

TEST(ResponseTest, StateTextIsTheNameOrTheNumber) {
  // 17 and 0 are named states; 19, 42 and -1 have no name and print as numbers.
  EXPECT_EQ(AgentStateText(17), "PROCESS_EXITED");
  EXPECT_EQ(AgentStateText(0), "UNKNOWN");
  EXPECT_EQ(AgentStateText(19), "19");
  EXPECT_EQ(AgentStateText(42), "42");
  EXPECT_EQ(AgentStateText(-1), "-1");
}

TEST(ResponseTest, BuildersStampTheTimeAndCarryTheReason) {
  // The timestamp is checked to lie between readings taken before and after the call, so no fixed
  // clock is needed.
  auto before = utils::UnixMilli();
  auto r = NewResponse(7, agency::STARTED, "why");
  EXPECT_EQ(r.agentid(), 7u);
  EXPECT_EQ(r.state(), agency::STARTED);
  EXPECT_EQ(r.reason(), "why");
  EXPECT_GE(r.timestamp(), before);
  EXPECT_LE(r.timestamp(), utils::UnixMilli());

  struct Case {
    agency::ControlResponse with, without;
    agency::AgentState state;
  };
  utils::Error err("boom");
  // Each failure builder is called once with an error and once without, and both calls must give
  // the same state.
  for (const Case& c : {Case{NotFoundResponse(3, err), NotFoundResponse(3), agency::NOT_FOUND},
                        Case{InstallFailedResponse(3, err), InstallFailedResponse(3),
                             agency::INSTALL_FAILED},
                        Case{StartupFailedResponse(3, err), StartupFailedResponse(3),
                             agency::STARTUP_FAILED}}) {
    EXPECT_EQ(c.with.state(), c.state);
    EXPECT_EQ(c.with.reason(), "boom");
    EXPECT_EQ(c.with.agentid(), 3u);
    EXPECT_EQ(c.without.state(), c.state);
    EXPECT_EQ(c.without.reason(), "");
  }
}

TEST(ResponseTest, ExtractErrorOnlyForFailureStates) {
  struct Case {
    agency::AgentState state;
    const char* reason;
    const char* want;  // nullptr: no error
  };
  // Failure states with an empty reason give their lowered name with blanks; a reason comes back
  // as it is; other states give nothing even when a reason is set.
  const Case cases[] = {
      {agency::UNKNOWN, "", "unknown"},
      {agency::NOT_FOUND, "", "not found"},
      {agency::INSTALL_FAILED, "", "install failed"},
      {agency::STARTUP_FAILED, "", "startup failed"},
      {agency::PROCESS_EXITED, "", "process exited"},
      {agency::NOT_FOUND, "id 5 was not found", "id 5 was not found"},
      {agency::STOPPED, "stopped by request", nullptr},
      {agency::STARTED, "", nullptr},
      {agency::INSTALLING, "x", nullptr},
  };
  for (const Case& c : cases) {
    auto err = ExtractError(NewResponse(1, c.state, c.reason));
    if (c.want == nullptr) {
      EXPECT_FALSE(err.has_value()) << c.state;
    } else {
      ASSERT_TRUE(err.has_value()) << c.state;
      EXPECT_EQ(err->Message(), c.want);
    }
  }
  // The pointer overload accepts nullptr and returns nothing for it.
  EXPECT_FALSE(ExtractError(nullptr).has_value());
}

}  // namespace
}  // namespace rpc
