/*
 * Binds the two legacy scan commands to the functions that read and set the scan flag; neither
 * handler takes an argument.
 */
#include "shell/platform_local/commands.h"

#include "shell/command_set/command_set.h"
#include "shell/platform_local/platform_local.h"

namespace vornw::shell {

void add_platform_local_commands(framework::Dispatcher& d) {
  attach(d, commands::platform_local_legacy_scan_state(), [] { return platform_local_legacy_scan_state(); });
  attach(d, commands::platform_local_mark_legacy_scan_done(), [] { return platform_local_mark_legacy_scan_done(); });
}

}  // namespace vornw::shell
