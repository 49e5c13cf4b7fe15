// The engine's glue to the application: as the install folder's
// ActiveDeliveryTasks it cancels the game's unfinished tasks, and the
// application gives the delivery settings registered with it.
#include "shell/game_delivery/delivery_engine_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "framework/app.h"
#include "shell/game_delivery/commands.h"
#include "shell/legacy_install/app_settings.h"
#include "testkit/support/game_delivery/delivery_test_support.h"

namespace vornw::shell {
namespace {
using namespace std::chrono_literals;

// Shares its name with the adapter class in the .cpp; the anonymous namespace around each keeps
// them two separate types.
class DeliveryEngineTasks : public vornw::testing::DeliveryWorld {};

TEST_F(DeliveryEngineTasks, CancelsTheGamesUnfinishedTasksThroughTheApplication) {
  const std::string queued = add_task(DeliveryTaskStatus::Queued);
  const std::string paused = add_task(DeliveryTaskStatus::Paused);
  const std::string done = add_task(DeliveryTaskStatus::Completed);
  framework::Builder builder;
  // The fixture's own state is registered, so what is cancelled through the app shows in the
  // task() checks below.
  builder.manage(state_);
  builder.manage(delivery_engine_tasks());
  auto app = builder.build_headless_for_testing();
  ASSERT_TRUE(app) << app.error();
  // The other game's id goes first, while two tasks can still be cancelled: if the id were
  // ignored, this call would already return 2 instead of 0.
  EXPECT_EQ(cancel_install_folder_downloads(*app, "83", "legacy_install_set").value(), 0u);
  // Queued and Paused make the 2; the Completed task is neither counted nor changed.
  EXPECT_EQ(cancel_install_folder_downloads(*app, "82", "legacy_install_set").value(), 2u);
  EXPECT_EQ(task(queued).status, DeliveryTaskStatus::Cancelled);
  EXPECT_EQ(task(paused).status, DeliveryTaskStatus::Cancelled);
  EXPECT_EQ(task(done).status, DeliveryTaskStatus::Completed);
}

TEST_F(DeliveryEngineTasks, WithoutTheEngineOrItsStateNothingIsCancelled) {
  const std::string queued = add_task(DeliveryTaskStatus::Queued);
  framework::Builder without_state;
  // With the engine but no GameDeliveryState, the call reaches the adapter and ends at its null
  // check.
  without_state.manage(delivery_engine_tasks());
  auto engine_only = without_state.build_headless_for_testing();
  ASSERT_TRUE(engine_only) << engine_only.error();
  EXPECT_EQ(cancel_install_folder_downloads(*engine_only, "82", "legacy_install_set").value(), 0u);
  framework::Builder without_engine;
  // The reverse case: the state holds a Queued task, but no ActiveDeliveryTasks is registered to
  // reach it, so the count must still be 0.
  without_engine.manage(state_);
  auto state_only = without_engine.build_headless_for_testing();
  ASSERT_TRUE(state_only) << state_only.error();
  EXPECT_EQ(cancel_install_folder_downloads(*state_only, "82", "legacy_install_set").value(), 0u);
  EXPECT_EQ(task(queued).status, DeliveryTaskStatus::Queued);
}

TEST(DeliverySettingsOfTheApplication, TheRegisteredObject) {
  auto registered = std::make_shared<DeliverySettings>();
  registered->retry_backoff_unit = 5ms;
  auto app = framework::Builder().manage(registered).build_headless_for_testing();
  ASSERT_TRUE(app);
  EXPECT_EQ(delivery_settings(*app).retry_backoff_unit, 5ms);
  // Changed after the build: reading 6ms next shows that the application refers to the registered
  // object, not to a copy taken when it was built.
  registered->retry_backoff_unit = 6ms;
  EXPECT_EQ(delivery_settings(*app).retry_backoff_unit, 6ms);

  // Without one: the environment's, as the program would make them.
  ::setenv("VORNW_DELIVERY_RETRY_BACKOFF_MS", "40", 1);
  // The variable is set before both the build and the lookup, so the check holds whichever of them
  // reads it; 40 comes back as 40ms.
  auto bare = framework::Builder().build_headless_for_testing();
  ASSERT_TRUE(bare);
  EXPECT_EQ(delivery_settings(*bare).retry_backoff_unit, 40ms);
  ::unsetenv("VORNW_DELIVERY_RETRY_BACKOFF_MS");
}

}  // namespace
}  // namespace vornw::shell
