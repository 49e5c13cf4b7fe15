/*
 * Checks that a new state starts empty, keeps what a holder writes and refuses further access once
 * a holder has thrown.
 */
#include "shell/game_delivery/game_delivery_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vornw::shell;

TEST(GameDeliveryState, StartsEmptyAndTurnsBrokenAfterAFailedHolder) {
  auto state = game_delivery_state_new();
  auto count = state->with_data([](GameDeliveryData& d) { return d.tasks.size() + d.task_counter; });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);

  auto added = state->with_data([](GameDeliveryData& d) {
    DeliveryTaskEntry entry;
    entry.task.task_id = "delivery-82-1";
    d.tasks.emplace(entry.task.task_id, entry);
    return ++d.task_counter;
  });
  EXPECT_EQ(added.value(), 1u);

  // The exception does not reach the caller but comes back as the lock's error text. The next call
  // fails too, although its own function is harmless.
  auto failed = state->with_data([](GameDeliveryData&) -> int { throw std::runtime_error("holder failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Delivery 状态锁已损坏。");
  EXPECT_EQ(state->with_data([](GameDeliveryData& d) { return d.tasks.size(); }).error(), "Delivery 状态锁已损坏。");
}
