#include "shell/legacy_launcher/commands.h"

#include <memory>

#include "shell/command_set/command_set.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/legacy_launcher/switch_back.h"

namespace vornw::shell {

void add_legacy_launcher_commands(framework::Dispatcher& d) {
  // The delivery tasks are stopped through the delivery engine's cancel hook,
  // which holds the state itself.
  attach(d, commands::legacy_launcher_open_or_restore(),
         [](const framework::App& app, const std::shared_ptr<GameDeliveryState>&) {
           return legacy_launcher_open_or_restore(app);
         });
}

}  // namespace vornw::shell
