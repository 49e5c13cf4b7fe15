#include "shell/legacy_launcher/commands.h"

#include <memory>

#include "framework/settings.h"
#include "shell/command_set/app_event_sink.h"
#include "shell/command_set/command_set.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/legacy_install/app_settings.h"
#include "shell/legacy_launcher/switch_back.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {
namespace {

// The running shell as the switch back sees it: the delivery engine's cancel
// hook, the application's windows for the restore's progress, and the end of
// the process.
class AppLegacyLauncherHost final : public LegacyLauncherHost {
 public:
  explicit AppLegacyLauncherHost(framework::App app) : app_(app), events_(std::move(app)) {}
  Result<std::size_t> cancel_game_downloads(std::string_view game_id, std::string_view reason) override {
    return cancel_install_folder_downloads(app_, game_id, reason);
  }
  EventSink& events() override { return events_; }
  void end_shell(int code) override { end_process_after_handoff(code); }

 private:
  framework::App app_;
  AppEventSink events_;
};

}  // namespace

void add_legacy_launcher_commands(framework::Dispatcher& d) {
  // The delivery tasks are stopped through the delivery engine's cancel hook,
  // which holds the state itself.
  attach(d, commands::legacy_launcher_open_or_restore(),
         [](const framework::App& app, const std::shared_ptr<GameDeliveryState>&) {
           return legacy_launcher_open_or_restore(std::make_shared<AppLegacyLauncherHost>(app),
                                                  *framework::settings_of<LegacyLauncherSettings>(app),
                                                  *framework::settings_of<SignatureProbeSettings>(app),
                                                  *framework::settings_of<LegacyPathSettings>(app));
         });
}

}  // namespace vornw::shell
