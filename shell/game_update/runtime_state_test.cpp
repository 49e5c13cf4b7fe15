/*
 * Exercises the two lock-guarded maps through the callbacks they run under their locks. One test
 * stores an entry, throws from a callback and expects the lock to stay broken; the other has eight
 * threads raise one shared counter and reads it after the joins.
 */
#include "shell/game_update/runtime_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/game_update/game_update_state.h"

using namespace vornw::shell;

TEST(RuntimeState, GuardsTheMapAndTurnsBrokenAfterAFailedHolder) {
  LegacyRuntimeState state;
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.size(); }).value(), 0u);
  ASSERT_TRUE(state.with_data([](LegacyRuntimeState::Map& m) {
    m["82"] = vornw::RuntimeProcessState{.game_id = "82", .status = "idle"};
    return true;
  }));
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.at("82").status; }).value(), "idle");
  // The exception does not reach the test: with_data hands it back as an error value, and the next
  // call fails with the same text although its own callback is harmless.
  auto failed = state.with_data([](LegacyRuntimeState::Map&) -> int { throw std::runtime_error("failed"); });
  EXPECT_EQ(failed.error(), "Runtime 状态锁已损坏。");
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.size(); }).error(), "Runtime 状态锁已损坏。");
}

TEST(GameUpdateState, SerialisesItsUsers) {
  GameUpdateState state;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j)
        state.with_updates([](GameUpdateState::Map& m) { m["82"].task_data = m["82"].task_data.is_null() ? 1 : m["82"].task_data.get<int>() + 1; return 0; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.with_updates([](GameUpdateState::Map& m) { return m["82"].task_data.get<int>(); }), 8000);
}
