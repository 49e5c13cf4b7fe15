// The application handle and its exit.
#include "framework/app_core_linux.h"

namespace vornw::framework {

namespace detail {

void AppCore::finish_exit() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex);
    hooks.swap(exit_hooks);
  }
  for (auto& hook : hooks) guarded("an exit hook", hook);
  std::vector<std::string> tray_ids;
  {
    std::lock_guard lock(trays_mutex);
    for (auto& [id, t] : trays) tray_ids.push_back(id);
  }
  App self = app_handle();
  for (const auto& id : tray_ids) self.remove_tray(id);
  std::vector<std::shared_ptr<WindowCore>> all;
  {
    std::lock_guard lock(windows_mutex);
    for (auto& [l, w] : windows) all.push_back(w);
  }
  for (auto& w : all)
    if (!w->destroyed) gtk_widget_destroy(w->window);
  gtk_main_quit();
}

}  // namespace detail

using detail::AppCore;

std::shared_ptr<void> App::state_by_type(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

std::shared_ptr<void> App::made_state_by_type(std::type_index type,
                                              const std::function<std::shared_ptr<void>()>& make) const {
  std::lock_guard guard(core_->made_states_mutex);
  std::shared_ptr<void>& slot = core_->made_states[type];
  if (!slot) slot = make();
  return slot;
}

void App::exit(int code) const {
  auto core = core_;
  if (!core->running.load()) return;
  // Always from a later turn of the main loop, also when asked on the main
  // thread: an exit asked for inside a handler (a page's call runs inside its
  // web view's signal, a tray item inside its menu's) must not destroy the
  // view, window or tray whose signal is still running; the view would be
  // freed under the engine's own code.
  core->post([core, code] {
    if (core->exiting.exchange(true)) return;
    core->exit_code = code;
    core->finish_exit();
  });
}

void App::on_exit(std::function<void()> hook) const {
  std::lock_guard lock(core_->hooks_mutex);
  core_->exit_hooks.push_back(std::move(hook));
}

void App::run_on_main(std::function<void()> job) const {
  if (!core_->running.load()) return;
  core_->post(std::move(job));
}

bool App::on_main_thread() const { return core_->on_main(); }
TaskPool& App::tasks() const { return *core_->tasks; }
BlockingPool& App::blocking() const { return *core_->blocking; }
const AppConfig& App::config() const { return core_->config; }
const std::optional<Icon>& App::default_window_icon() const { return core_->icon; }

#ifdef VORNW_TESTING
Caller App::caller_for_testing(std::string label, std::string frame_url, bool has_window) const {
  Caller caller;
  caller.window_label = std::move(label);
  caller.frame_url = std::move(frame_url);
  caller.app_core = core_;
  caller.has_window = has_window;
  return caller;
}
#endif

std::optional<App> App::from_caller(const Caller& caller) {
  if (!caller.app_core) return std::nullopt;
  App app;
  app.core_ = std::const_pointer_cast<AppCore>(std::static_pointer_cast<const AppCore>(caller.app_core));
  return app;
}

std::optional<Window> App::window_of(const Caller& caller) {
  if (!caller.has_window) return std::nullopt;
  auto app = from_caller(caller);
  if (!app) return std::nullopt;
  return app->get_window(caller.window_label);
}

}  // namespace vornw::framework
