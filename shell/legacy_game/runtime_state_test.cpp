/*
 * Runs callbacks through with_data on one shared state, where order matters: the throwing callback
 * must follow the successful reads, because later calls are expected to fail.
 */
#include "shell/legacy_game/runtime_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>


using namespace vornw::shell;

TEST(RuntimeState, GuardsTheMapAndTurnsBrokenAfterAFailedHolder) {
  LegacyRuntimeState state;
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.size(); }).value(), 0u);
  ASSERT_TRUE(state.with_data([](LegacyRuntimeState::Map& m) {
    m["82"] = vornw::RuntimeProcessState{.game_id = "82", .status = "idle"};
    return true;
  }));
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.at("82").status; }).value(), "idle");
  auto failed = state.with_data([](LegacyRuntimeState::Map&) -> int { throw std::runtime_error("failed"); });
  EXPECT_EQ(failed.error(), "Runtime 状态锁已损坏。");
  // This callback does not throw, so the error can only come from the earlier failure being
  // remembered.
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.size(); }).error(), "Runtime 状态锁已损坏。");
}

