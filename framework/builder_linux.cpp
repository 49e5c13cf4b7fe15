// The builder: registers what the application needs, then builds and runs it.
#include <cstdio>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "framework/app_core_linux.h"
#include "framework/command_spec.h"
#include "platform/known_folders.h"

namespace vornw::framework {

using detail::AppCore;

// pending_ holds what has been registered until a run or a headless build takes it. Once it is
// null, the setters below do nothing and still return the builder.
Builder::Builder() : pending_(std::make_unique<AppCore>()) {}
Builder::~Builder() = default;
// A moved-from builder has a null pending_, so its setters are ignored and running it gives
// "application already built".
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  // try_emplace keeps the first object registered for a type and ignores a second one without an
  // error, unlike the setters below, where the last call wins.
  if (pending_) pending_->states.try_emplace(type, std::move(state));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  if (pending_) pending_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  if (pending_) pending_->window_event = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  if (pending_) pending_->setup = std::move(step);
  return *this;
}
Builder& Builder::config(AppConfig config) {
  if (pending_) pending_->config = std::move(config);
  return *this;
}
Builder& Builder::default_window_icon(Icon icon) {
  if (pending_) pending_->icon = std::move(icon);
  return *this;
}
Builder& Builder::task_threads(std::size_t threads) {
  if (pending_) pending_->task_threads = threads;
  return *this;
}
Builder& Builder::web_extension_dir(std::string dir) {
  if (pending_) pending_->webext_dir = std::move(dir);
  return *this;
}

#ifdef VORNW_TESTING
Builder& Builder::network_for_testing(std::string proxy_url, std::string certificate_pem,
                                      std::vector<std::string> hosts) {
  if (pending_) {
    pending_->test_proxy = std::move(proxy_url);
    pending_->test_certificate = std::move(certificate_pem);
    pending_->test_hosts = std::move(hosts);
  }
  return *this;
}

Result<App> Builder::build_headless_for_testing() {
  if (!pending_) return fail("application already built");
  // Releasing empties pending_, so a second build fails on the check above. From here only the two
  // pools are made: no display, access control or web context.
  auto core = std::shared_ptr<AppCore>(pending_.release());
  core->tasks = std::make_unique<TaskPool>(core->task_threads);
  core->blocking = std::make_unique<BlockingPool>();
  App app;
  app.core_ = core;
  return app;
}
#endif

namespace {

Result<int> run_loop(std::unique_ptr<AppCore>& pending) {
  if (!pending) return fail("application already built");
  // Checked before pending is released: a failure here leaves the builder whole, so the run can be
  // tried again. Any failure after the release has used it up.
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display");
  auto core = std::shared_ptr<AppCore>(pending.release());
  auto acl = AccessControl::build(core->config.permissions, core->config.capabilities);
  if (!acl) return fail(fmt::format("invalid capability: {}", acl.error()));
  core->acl = std::move(*acl);
  core->csp = scheme_policy(core->config.csp, core->config.assets);
  core->tasks = std::make_unique<TaskPool>(core->task_threads);
  core->blocking = std::make_unique<BlockingPool>();
  // When program_dir gives /opt/demo, the result is /opt/demo/webext; when it gives nothing, the
  // result is ./webext.
  if (core->webext_dir.empty()) {
    auto dir = platform::program_dir();
    core->webext_dir = ((dir ? *dir : std::filesystem::path(".")) / "webext").string();
  }

  if (auto made = create_web_context(*core); !made) return fail(made.error());
  install_message_box_presenter(core);

  core->main_thread = std::this_thread::get_id();
  core->running.store(true);
  App app = core->app_handle();
  // A thrown exception is turned into a failed status, so it ends like a returned error: one line
  // on standard error and exit code 101. The captured core stays alive as long as the posted step
  // exists.
  core->post([core, app] {
    Status status;
    try {
      status = core->setup ? core->setup(app) : Status{};
    } catch (...) {
      status = fail(command::exception_text(std::current_exception()));
    }
    if (!status) {
      std::fprintf(stderr, "error while running the set-up step: %s\n", status.error().c_str());
      app.exit(101);
    }
  });
  gtk_main();
  core->running.store(false);
  core->exiting.store(true);
  int code = core->exit_code;
  {
    // The lock is let go before events are pumped below, so a callback that takes windows_mutex
    // there does not wait on this thread's own lock.
    std::lock_guard lock(core->windows_mutex);
    core->windows.clear();
  }
  // Let the engine take the destroyed views down before the context goes.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_object_unref(core->context);
  core->context = nullptr;
  platform::set_message_box_presenter(nullptr);
  return code;
}

}  // namespace

Status Builder::run() {
  auto code = run_loop(pending_);
  if (!code) return fail(code.error());
  // _exit flushes no stdio buffers and runs no static destructors, so output still buffered would
  // be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check a sanitized program makes at its end: it is
  // made here instead, when the sanitizer's options ask for one.
  __lsan_do_recoverable_leak_check();
#endif
  ::_exit(*code);
}

#ifdef VORNW_TESTING
Result<int> Builder::run_for_testing() { return run_loop(pending_); }
#endif

}  // namespace vornw::framework
