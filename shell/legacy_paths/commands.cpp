/*
 * Registers the device id lookup, viewing the caller's optional text without copying it; the view
 * is needed only until the call returns.
 */
#include "shell/legacy_paths/commands.h"

#include "shell/command_set/command_set.h"
#include "shell/legacy_paths/device_id.h"

namespace vornw::shell {

void add_legacy_paths_commands(framework::Dispatcher& d) {
  attach(d, commands::device_id_get(),
         [](const std::optional<std::string>& candidate) {
           return device_id_get(candidate ? std::optional<std::string_view>(*candidate) : std::nullopt);
         });
}

}  // namespace vornw::shell
