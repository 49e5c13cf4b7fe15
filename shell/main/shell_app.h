#pragma once
// The shell's modules over the framework's application and window handles.
#include <optional>

#include "framework/app.h"
#include "shell/main/window_profile.h"
#include "shell/single_instance/single_instance.h"

namespace vornw::shell {

// The wake thread's view of the main window.
class AppMainWindowWaker : public MainWindowWaker {
 public:
  explicit AppMainWindowWaker(framework::App app) : app_(std::move(app)) {}
  void log_wake() override;
  bool has_main_window() override;
  void show() override;
  void unminimize() override;
  void set_always_on_top(bool on) override;
  void set_focus() override;

 private:
  framework::App app_;
  std::optional<framework::Window> window_;
};

// A window profile's calls on a framework window.
class FrameworkProfileWindow : public ProfileWindow {
 public:
  explicit FrameworkProfileWindow(framework::Window window) : window_(std::move(window)) {}
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Status set_min_size(std::optional<std::pair<double, double>> size) override;
  Status set_inner_size(double width, double height) override;
  Status set_zoom(double factor) override;
  Status set_outer_position(PhysicalPosition position) override;
  Status center() override;
  Status set_resizable(bool resizable) override;
  Status set_maximizable(bool maximizable) override;

 private:
  framework::Window window_;
};

}  // namespace vornw::shell
