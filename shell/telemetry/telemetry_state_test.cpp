/*
 * Checks that a new state starts with an empty session, and that one throwing holder makes later
 * calls fail as well.
 */
#include "shell/telemetry/telemetry_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vornw::shell;

TEST(TelemetryState, StartsEmptyAndTurnsBrokenAfterAFailedHolder) {
  auto state = telemetry_state_new();
  auto empty = state->with_data([](vornw::TelemetrySession& s) {
    return !s.app_id && !s.session_id && !s.device_id && !s.data_up_token && s.super_properties.empty() &&
           s.account_properties.empty();
  });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);

  // The exception does not leave with_data; it comes back as the lock's error.
  auto failed = state->with_data([](vornw::TelemetrySession&) -> int { throw std::runtime_error("holder failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "获取 telemetry 状态锁失败。");
  // This holder would succeed, so the error shows that the lock stays broken.
  EXPECT_EQ(state->with_data([](vornw::TelemetrySession& s) { return s.app_id.has_value(); }).error(),
            "获取 telemetry 状态锁失败。");
}
