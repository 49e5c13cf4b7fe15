/*
 * Checks the settings as plain data, without creating a window, then calls the navigation handler
 * directly with one local and one foreign address.
 */
#include "shell/main/main_window.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/url.h"
#include "shell/main/app_config.h"
#include "shell/main/page_script.h"

using namespace vornw;

TEST(MainWindow, SettingsAreTheMainWindowsOwn) {
  // Without an argument the embed state is null, so the handler below decides as if the flag were
  // not set.
  const framework::WindowSettings s = shell::main_window_settings();
  EXPECT_EQ(s.label, "main");
  EXPECT_EQ(s.url, "index.html") << "the embedded page";
  EXPECT_EQ(s.title, "Ardent英雄");
  EXPECT_EQ(s.width, 900);
  EXPECT_EQ(s.height, 500);
  EXPECT_FALSE(s.min_size) << "none until a profile is applied";
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.maximizable);
  EXPECT_FALSE(s.visible) << "the front end or the follow-up shows it";
  EXPECT_FALSE(s.decorations) << "the front end draws its own title bar";
  EXPECT_FALSE(s.skip_taskbar);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_FALSE(s.center) << "the framework's default placement";
  EXPECT_FALSE(s.devtools);
  ASSERT_EQ(s.user_scripts.size(), 1u);
  EXPECT_EQ(s.user_scripts[0],
            shell::main_window_page_script(shell::link_bridge_origins(shell::app_config(shell::AppHosts{}, nullptr))));
  ASSERT_TRUE(s.on_navigation);
  ASSERT_TRUE(s.on_new_window);
  auto local = framework::parse_url("vornw://localhost/index.html");
  auto foreign = framework::parse_url("https://example.org/");
  // Both addresses must have parsed before they are dereferenced below.
  ASSERT_TRUE(local && foreign);
  EXPECT_TRUE(s.on_navigation(*local, {}));
  // With the flag unset, a host outside the allow-list is cancelled, not sent to the link road, so
  // this call starts no browser.
  EXPECT_FALSE(s.on_navigation(*foreign, {}));
}
