/*
 * Builds the window hidden and lets a detached thread show it after a delay. setup_main_window
 * makes the window from the settings, requires a native handle, sets both icons and starts the
 * thread last, so a failure in an earlier step returns its error with no thread running. The embed
 * flag is shared with the navigation handler, which reads it at each navigation.
 */
#include "shell/main/main_window.h"

#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "shell/main/app_config.h"
#include "shell/main/navigation.h"
#include "shell/main/page_script.h"
#include "shell/main/product_icon.h"

namespace vornw::shell {
namespace {

// The large and small icon sizes of the desktop (the kinds 1 and 0 of the
// window's icon slots).
constexpr int kLargeIcon = 48;
constexpr int kSmallIcon = 16;

// Takes the window by value because setup_main_window has normally returned before the delay ends.
// The results are dropped since no caller is left to receive them.
void main_window_followup(framework::Window window, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace

framework::WindowSettings main_window_settings(std::shared_ptr<const EmbedInteractiveState> embed) {
  framework::WindowSettings settings;
  settings.label = kMainWindowLabel;
  settings.url = "index.html";
  settings.title = kMainWindowTitle;
  settings.width = 900;
  settings.height = 500;
  settings.min_size = std::nullopt;
  settings.resizable = false;
  settings.maximizable = false;
  settings.visible = false;
  settings.decorations = false;
  settings.skip_taskbar = false;
  settings.devtools = false;
  settings.user_scripts = {main_window_page_script(link_bridge_origins(app_config(AppHosts{}, nullptr)))};
  // The captured pointer keeps the flag alive as long as the handler. A null pointer counts as a
  // flag that is not set.
  settings.on_navigation = [embed = std::move(embed)](const framework::Url& url, const framework::UserInput& input) {
    return navigation_allowed(url, embed && embed->interactive.load(), input);
  };
  settings.on_new_window = [](const std::string& url, const framework::UserInput& input) {
    (void)on_new_window(url, input);
  };
  return settings;
}

Status setup_main_window(const framework::App& app, std::chrono::milliseconds followup) {
  // An existing window is a success, so a repeated call neither creates a window nor starts
  // another follow-up.
  if (app.get_window(kMainWindowLabel)) return {};
  auto window = app.create_window(main_window_settings(app.state<EmbedInteractiveState>()));
  if (!window) return fail(window.error());
  if (auto handle = window->native_handle(); !handle) return fail(handle.error());

  auto large = product_icon(kLargeIcon);
  // The number in the message is the icon kind, 1 for large and 0 for small.
  if (!large) return fail(fmt::format("加载主窗口图标失败（{}）: {}", 1, large.error()));
  auto small = product_icon(kSmallIcon);
  if (!small) return fail(fmt::format("加载主窗口图标失败（{}）: {}", 0, small.error()));
  if (auto set = window->set_icons({std::move(*large), std::move(*small)}); !set)
    return fail(fmt::format("加载主窗口图标失败（{}）: {}", 1, set.error()));

  try {
    std::thread(main_window_followup, *window, followup).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

}  // namespace vornw::shell
