/*
 * Registers the telemetry commands so that their bodies share one serial worker. Each body first
 * sees to it that the exit step is registered, then takes the application's telemetry settings and
 * calls the telemetry function with the shared state. The handlers hold the TelemetryWorker
 * together, so the worker and its once flag last as long as they do.
 */
#include "shell/telemetry/commands.h"

#include <memory>
#include <mutex>

#include "framework/serial.h"
#include "framework/settings.h"
#include "shell/command_set/app_event_sink.h"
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
      // The step owns a share of the worker and a copy of the wait time, so it needs neither this
      // struct nor the settings when it runs.
      app.on_exit([worker = worker, wait = framework::settings_of<TelemetrySettings>(app)->exit_wait] {
        // Set before the wait: it ends the running post and makes later ones fail at once, so that
        // the queue can empty quickly.
        set_telemetry_leaving(true);
        worker->wait_idle(wait);
      });
    });
  }
};

// A body of the worker, given the application's telemetry settings, the state
// and the request.
template <class Reply, class Request>
auto on_worker(std::shared_ptr<TelemetryWorker> w,
               Result<Reply> (*body)(const TelemetrySettings&, TelemetryState&, const Request&)) {
  return [w, body](const App& app, const std::shared_ptr<TelemetryState>& state, const Request& request) {
    w->watch_exit(app);
    return body(*framework::settings_of<TelemetrySettings>(app), *state, request);
  };
}

}  // namespace

void add_telemetry_commands(framework::Dispatcher& d) {
  auto w = std::make_shared<TelemetryWorker>();
  auto add = [&](auto decl, auto body) { attach_serial(d, decl, w->worker, body); };
  add(commands::telemetry_init(), on_worker(w, telemetry_init));
  add(commands::telemetry_login(), on_worker(w, telemetry_login));
  add(commands::telemetry_track(), on_worker(w, telemetry_track));
  add(commands::telemetry_set_super_properties(), on_worker(w, telemetry_set_super_properties));
  add(commands::telemetry_set_account_properties(), on_worker(w, telemetry_set_account_properties));
  // Written out because telemetry_flush also takes an event sink and an optional request, which
  // on_worker does not provide for.
  add(commands::telemetry_flush(),
      [w](const App& app, const std::shared_ptr<TelemetryState>& state,
          const std::optional<TelemetryFlushRequest>& request) {
        w->watch_exit(app);
        AppEventSink sink(app);
        return telemetry_flush(*framework::settings_of<TelemetrySettings>(app), sink, *state, request);
      });
}

}  // namespace vornw::shell
