/*
 * Binds the tray_quit_application command to quit_application, so that the front end's answer to a
 * quit request ends the process as confirmed.
 */
#include "shell/tray/commands.h"

#include "shell/command_set/command_set.h"
#include "shell/tray/tray_icon.h"

namespace vornw::shell {

void add_tray_commands(framework::Dispatcher& d) {
  attach(d, commands::tray_quit_application(),
         [](const framework::App& app, const std::shared_ptr<TrayRuntimeState>& state) {
           AppTrayHost host(app);
           quit_application(host, *state, kQuitFrontendConfirmed);
         });
}

}  // namespace vornw::shell
