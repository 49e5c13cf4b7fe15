/*
 * Connects the SDK module to the running application: the login command wraps the application in a
 * host object, binds it once for the process, then prepares the SDK and asks for a login, while
 * the pay and status commands bind nothing themselves.
 */
#include "shell/sdk_pebble/commands.h"

#include <atomic>
#include <memory>

#include "framework/settings.h"
#include "shell/command_set/app_event_sink.h"
#include "shell/command_set/command_set.h"
#include "shell/file_logger/file_logger.h"
#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"

namespace vornw::shell {
namespace {

// The running shell as the SDK's host.
class AppHost final : public SdkPebbleHost {
 public:
  explicit AppHost(const framework::App& app) : app_(app), events_(app) {}
  EventSink& events() override { return events_; }
  void log(std::string_view category, std::string_view message, nlohmann::json details) override {
    write_log(DiagnosticLogLevel::Info, category, message, std::move(details));
  }
  // Returns a copy of the settings object the application holds, so the application must have been
  // built with one.
  SdkPebbleSettings settings() const override { return *framework::settings_of<SdkPebbleSettings>(app_); }

 private:
  framework::App app_;
  AppEventSink events_;
};

// Set once the application is kept, so that later calls make no host.
std::atomic<bool> g_app_bound{false};

}  // namespace

void sdk_pebble_bind_app(const framework::App& app) {
  // The exchange reads and sets the flag in one step, so of two simultaneous calls just one sees
  // false and makes a host.
  if (g_app_bound.exchange(true)) return;
  sdk_pebble_bind_host(std::make_shared<AppHost>(app));
}

void add_sdk_pebble_commands(framework::Dispatcher& d) {
  attach(d, commands::sdk_pebble_login(),
         [](const framework::App& app, const SdkPebbleConfig& config) -> Result<SdkPebbleStatus> {
           sdk_pebble_bind_app(app);
           // A failed preparation ends the command with its error, before any login is requested.
           if (auto prepared = sdk_pebble_prepare(config.app_key); !prepared) return fail(prepared.error());
           sdk_pebble_request_login(false);
           return sdk_pebble_status();
         });
  // The second argument is the game's process id; the request carries none, so 0 is passed.
  attach(d, commands::sdk_pebble_pay(), [](const SdkPebblePayRequest& request) { return sdk_pebble_pay(request, 0); });
  attach(d, commands::sdk_pebble_status(), [] { return sdk_pebble_status(); });
}

}  // namespace vornw::shell
