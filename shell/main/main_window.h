#pragma once
// The main window: label "main", the embedded front end, hidden until the
// front end (or the 2-second follow-up) shows it.
#include <chrono>
#include <memory>

#include "base/result.h"
#include "framework/app.h"
#include "shell/main/navigation.h"

namespace vornw::shell {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "Ardent英雄";

// The settings the main window is built with.
framework::WindowSettings main_window_settings(std::shared_ptr<const EmbedInteractiveState> embed = nullptr);

// Creates the window "main" unless it exists, gives it the program's icons and
// starts the follow-up that shows it. Errors: the window's build error text,
// "加载主窗口图标失败（{kind}）: {text}".
// `followup` is how long the follow-up waits before it shows the window (a
// setting; 2 s).
Status setup_main_window(const framework::App& app, std::chrono::milliseconds followup = std::chrono::seconds(2));

}  // namespace vornw::shell
