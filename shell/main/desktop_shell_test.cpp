/*
 * Checks that the modules' settings are fixed when manage_module_settings runs and are afterwards
 * read from the application, not from the environment. The first test sets variables, registers
 * the settings, removes the variables and only then reads the values back through a headless
 * application. The second gives the application a hand-made object that disagrees with the
 * environment. Environment variables belong to the whole process, so both tests unset what they
 * set.
 */
#include "shell/main/desktop_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "framework/settings.h"
#include "shell/background_cache/login_background.h"
#include "shell/catalog/server_list.h"
#include "shell/game_delivery/commands.h"
#include "shell/game_launch/experience_access.h"
#include "shell/game_runtime/app_context.h"
#include "shell/game_update/game_update_check.h"
#include "shell/legacy_install/app_settings.h"
#include "shell/legacy_launcher/legacy_launcher_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_sdk/sdk_settings.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"
#include "shell/signature_probe/app_settings.h"
#include "shell/telemetry/telemetry_config.h"

namespace vornw::shell {
namespace {

using namespace std::chrono_literals;

// The settings are made when the shell sets up: a variable changed later
// changes nothing the modules read.
TEST(ModuleSettings, MadeOnceWhenTheShellSetsUpAndHeldByTheApplication) {
  ::setenv("VORNW_DELIVERY_RETRY_BACKOFF_MS", "30", 1);
  ::setenv("VORNW_GAME_UPDATE_MIRROR_1", "http://mirror.example", 1);
  ::setenv("VORNW_SDK_MERCHANT_ID", "m-1", 1);
  ::setenv("VORNW_LEGACY_RESTORE_CONFIG_URL", "https://config.example/c.json", 1);
  ::setenv("VORNW_EXPERIENCE_ACCESS_HOST", "access.example", 1);
  ::setenv("VORNW_TRUSTED_ROOTS", "/etc/vornw/roots.pem", 1);
  ::setenv(kServerListScrambleByteVariable, "0x5A", 1);
  ::setenv(kDeepScanRootsVariable, "/mnt/d:/mnt/e", 1);
  ::setenv("VORNW_TELEMETRY_ENDPOINT", "https://telemetry.example/t", 1);
  ::setenv("VORNW_PEBBLE_MAX_CONNECTIONS", "2", 1);
  framework::Builder builder;
  // This call is the moment the environment is read, so the variables must be set before it.
  // Building the application afterwards only takes over the finished objects.
  manage_module_settings(builder);
  auto app = builder.build_headless_for_testing();
  ASSERT_TRUE(app);
  // The variables go before the first value is read. An accessor that went back to the environment
  // would no longer find them, and the expectations below would fail.
  for (const char* name : {"VORNW_DELIVERY_RETRY_BACKOFF_MS", "VORNW_GAME_UPDATE_MIRROR_1", "VORNW_SDK_MERCHANT_ID",
                           "VORNW_LEGACY_RESTORE_CONFIG_URL", "VORNW_EXPERIENCE_ACCESS_HOST", "VORNW_TRUSTED_ROOTS",
                           kServerListScrambleByteVariable, kDeepScanRootsVariable, "VORNW_TELEMETRY_ENDPOINT",
                           "VORNW_PEBBLE_MAX_CONNECTIONS"})
    ::unsetenv(name);

  // Each settings type is first asserted to be held, because several of the following reads
  // dereference the pointer from state() directly.
  ASSERT_TRUE(app->state<DeliverySettings>());
  EXPECT_EQ(delivery_settings(*app).retry_backoff_unit, 30ms);
  ASSERT_TRUE(app->state<GameUpdateSettings>());
  // The variable's number counts from 1 and the list from 0, so VORNW_GAME_UPDATE_MIRROR_1 lands
  // in mirrors[0].
  EXPECT_EQ(app->state<GameUpdateSettings>()->mirrors[0], "http://mirror.example");
  ASSERT_TRUE(app->state<AccountSdkSettings>());
  EXPECT_EQ(app->state<AccountSdkSettings>()->merchant_id, "m-1");
  ASSERT_TRUE(app->state<LegacyLauncherSettings>());
  EXPECT_EQ(framework::settings_of<LegacyLauncherSettings>(*app)->restore.config_url, "https://config.example/c.json");
  ASSERT_TRUE(app->state<ExperienceAccessSettings>());
  EXPECT_EQ(app->state<ExperienceAccessSettings>()->access_host, "access.example");
  ASSERT_TRUE(app->state<LoginBackgroundSettings>());
  // This test sets no variable for the timeout, so the value expected here is the default.
  EXPECT_EQ(app->state<LoginBackgroundSettings>()->total_timeout, 20000ms);
  ASSERT_TRUE(app->state<RuntimeTimings>());
  EXPECT_EQ(runtime_timings(*app).version_answer_limit, 15000ms);
  ASSERT_TRUE(app->state<SignatureProbeSettings>());
  EXPECT_EQ(signature_probe_settings(*app).trusted_roots, "/etc/vornw/roots.pem");
  ASSERT_TRUE(app->state<CatalogSettings>());
  // The text "0x5A" is read as hexadecimal, giving 90.
  EXPECT_EQ(app->state<CatalogSettings>()->server_list_scramble_byte, 0x5A);
  ASSERT_TRUE(app->state<LegacyInstallSettings>());
  // The variable holds several folders separated by colons: "/mnt/d:/mnt/e" becomes two roots, in
  // the order written.
  EXPECT_EQ(legacy_install_settings(*app).deep_scan_roots, (std::vector<std::string>{"/mnt/d", "/mnt/e"}));
  ASSERT_TRUE(app->state<TelemetrySettings>());
  // The endpoint was set without a final slash and comes back with one: ".../t" becomes ".../t/".
  EXPECT_EQ(framework::settings_of<TelemetrySettings>(*app)->telemetry_endpoint(), "https://telemetry.example/t/");
  ASSERT_TRUE(app->state<LegacyPathSettings>());
  EXPECT_EQ(app->state<LegacyPathSettings>()->default_install_dir, "/opt/VornGame/ArdentHero");
  ASSERT_TRUE(app->state<SdkPebbleSettings>());
  EXPECT_EQ(app->state<SdkPebbleSettings>()->max_game_connections, 2);
}

// Settings the application holds win over the environment at call time.
TEST(ModuleSettings, HeldSettingsWinOverTheEnvironment) {
  ::setenv(kDeepScanRootsVariable, "/srv/games", 1);
  // Made by hand, not with from_environment(), so its root /mnt/x differs from the /srv/games in
  // the environment and the result shows which source was used.
  LegacyInstallSettings held;
  held.deep_scan_roots = {"/mnt/x"};
  auto app = framework::Builder().manage(held).build_headless_for_testing();
  ASSERT_TRUE(app);
  EXPECT_EQ(legacy_install_settings(*app).deep_scan_roots, std::vector<std::string>{"/mnt/x"});
  ::unsetenv(kDeepScanRootsVariable);
}

}  // namespace
}  // namespace vornw::shell
