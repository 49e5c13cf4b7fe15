#include "shell/telemetry/commands.h"

#include <memory>
#include <mutex>

#include "framework/serial.h"
#include "shell/command_set/command_set.h"
#include "shell/telemetry/curl_post.h"
#include "shell/telemetry/telemetry_commands.h"
#include "shell/telemetry/telemetry_config.h"

namespace vornw::shell {
namespace {

using framework::App;

struct TelemetryWorker {
  std::shared_ptr<framework::SerialWorker> worker = std::make_shared<framework::SerialWorker>();
  std::once_flag exit_hook;

  // Registers, once, the exit step that lets the queued commands end offline.
  void watch_exit(const App& app) {
    std::call_once(exit_hook, [&] {
      app.on_exit([worker = worker, wait = telemetry_settings(app).exit_wait] {
        set_telemetry_leaving(true);
        worker->wait_idle(wait);
      });
    });
  }
};

// A body of the worker: the application handle, the state and the request.
template <class Reply, class Request>
auto on_worker(std::shared_ptr<TelemetryWorker> w,
               Result<Reply> (*body)(const App&, TelemetryState&, const Request&)) {
  return [w, body](const App& app, const std::shared_ptr<TelemetryState>& state, const Request& request) {
    w->watch_exit(app);
    return body(app, *state, request);
  };
}

}  // namespace

void add_telemetry_commands(framework::Dispatcher& d) {
  auto w = std::make_shared<TelemetryWorker>();
  auto add = [&](auto decl, auto body) { attach_serial(d, decl, w->worker, on_worker(w, body)); };
  add(commands::telemetry_init(), telemetry_init);
  add(commands::telemetry_login(), telemetry_login);
  add(commands::telemetry_track(), telemetry_track);
  add(commands::telemetry_set_super_properties(), telemetry_set_super_properties);
  add(commands::telemetry_set_account_properties(), telemetry_set_account_properties);
  add(commands::telemetry_flush(), telemetry_flush);
}

}  // namespace vornw::shell
