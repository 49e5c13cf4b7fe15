// The application as the SDK's host. The test runs in a process of its own
// (CTest), so nothing is bound before it.
#include "shell/sdk_pebble/commands.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"

namespace vornw::shell {
namespace {

// The settings come from the bound application: the object it holds, made
// from the environment when the shell set up.
TEST(PebbleSettings, TheBoundApplicationGivesTheObjectItHolds) {
  ::setenv("VORNW_PEBBLE_REALNAME_URL", "https://realname.example/r", 1);
  ::setenv("VORNW_PEBBLE_MAX_CONNECTIONS", "x", 1);  // no number: the default
  ::setenv("VORNW_PEBBLE_REGISTRATION_WAIT_MS", "250", 1);
  SdkPebbleSettings held = SdkPebbleSettings::from_environment();
  EXPECT_EQ(held.realname_base_url, "https://realname.example/r");
  EXPECT_EQ(held.max_game_connections, 4);
  EXPECT_EQ(held.registration_wait_ms, 250);
  ::setenv("VORNW_PEBBLE_REGISTRATION_WAIT_MS", "-1", 1);
  EXPECT_EQ(SdkPebbleSettings::from_environment().registration_wait_ms, 5000);
  ::unsetenv("VORNW_PEBBLE_REGISTRATION_WAIT_MS");
  EXPECT_EQ(held.placement_interval_ms, 50);
  EXPECT_EQ(sdk_pebble_settings().realname_base_url, "http://realname.pebble-portal.net");  // nothing bound yet
  held.max_game_connections = 7;
  auto app = framework::Builder().manage(held).build_headless_for_testing();
  ASSERT_TRUE(app);
  sdk_pebble_bind_app(*app);
  ::setenv("VORNW_PEBBLE_REALNAME_URL", "https://other.example/r", 1);
  EXPECT_EQ(sdk_pebble_settings().realname_base_url, "https://realname.example/r");
  EXPECT_EQ(sdk_pebble_settings().max_game_connections, 7);
  ::unsetenv("VORNW_PEBBLE_REALNAME_URL");
  ::unsetenv("VORNW_PEBBLE_MAX_CONNECTIONS");
}

}  // namespace
}  // namespace vornw::shell
