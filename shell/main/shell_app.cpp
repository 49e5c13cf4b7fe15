/*
 * Adapts the framework's application and window handles to the interfaces of the single-instance
 * wake and the window profiles. The waker keeps the window found by its lookup and acts on it in
 * later calls; the profile window holds one handle from construction and passes its calls to it.
 */
#include "shell/main/shell_app.h"

#include "shell/file_logger/file_logger.h"
#include "shell/main/main_window.h"

namespace vornw::shell {
namespace {

std::optional<Monitor> to_monitor(const std::optional<framework::Monitor>& m) {
  if (!m) return std::nullopt;
  return Monitor{static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
                 static_cast<double>(m->height), m->scale};
}

}  // namespace

// ---- single instance

void AppMainWindowWaker::log_wake() {
  write_log(DiagnosticLogLevel::Info, "platform.single_instance", "检测到重复启动请求，唤醒已有主窗口。");
}

// Must come first and return true: the calls below dereference window_, which only this lookup
// fills. Each lookup replaces the stored handle, or empties it when there is no such window.
bool AppMainWindowWaker::has_main_window() {
  window_ = app_.get_window(kMainWindowLabel);
  return window_.has_value();
}

// Results are dropped here and below, so a step that fails does not keep the caller from going on
// to the next.
void AppMainWindowWaker::show() { (void)window_->show(); }
void AppMainWindowWaker::unminimize() { (void)window_->unminimize(); }
void AppMainWindowWaker::set_always_on_top(bool on) { (void)window_->set_always_on_top(on); }
void AppMainWindowWaker::set_focus() { (void)window_->set_focus(); }

// ---- window profiles

Result<std::optional<Monitor>> FrameworkProfileWindow::current_monitor() {
  // An error is passed on as one, while a window on no monitor is a success holding an empty
  // value.
  auto monitor = window_.current_monitor();
  if (!monitor) return fail(monitor.error());
  return to_monitor(*monitor);
}

Result<std::optional<Monitor>> FrameworkProfileWindow::primary_monitor() {
  auto monitor = window_.primary_monitor();
  if (!monitor) return fail(monitor.error());
  return to_monitor(*monitor);
}

Status FrameworkProfileWindow::set_min_size(std::optional<std::pair<double, double>> size) {
  return window_.set_min_size(size);
}
Status FrameworkProfileWindow::set_inner_size(double width, double height) { return window_.set_size(width, height); }
Status FrameworkProfileWindow::set_zoom(double factor) { return window_.set_zoom(factor); }
Status FrameworkProfileWindow::set_outer_position(PhysicalPosition p) { return window_.set_position(p.x, p.y); }
Status FrameworkProfileWindow::center() { return window_.center(); }
Status FrameworkProfileWindow::set_resizable(bool resizable) { return window_.set_resizable(resizable); }
Status FrameworkProfileWindow::set_maximizable(bool maximizable) { return window_.set_maximizable(maximizable); }

}  // namespace vornw::shell
