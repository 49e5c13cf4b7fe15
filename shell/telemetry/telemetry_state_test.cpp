#include "shell/telemetry/telemetry_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vornw::shell;

TEST(TelemetryState, StartsEmptyAndTurnsBrokenAfterAFailedHolder) {
  auto state = telemetry_state_new();
  auto empty = state->with_data([](TelemetryData& d) {
    return !d.session.app_id && !d.session.session_id && !d.session.device_id && d.session.super_properties.empty() &&
           d.pending.empty() && d.event_counter == 0 && d.flushed_count == 0;
  });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);

  auto failed = state->with_data([](TelemetryData&) -> int { throw std::runtime_error("holder failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "获取 telemetry 状态锁失败。");
  EXPECT_EQ(state->with_data([](TelemetryData& d) { return d.pending.size(); }).error(), "获取 telemetry 状态锁失败。");
}
