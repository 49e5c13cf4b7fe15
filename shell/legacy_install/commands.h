#pragma once
// The install folder's commands: legacy_install_get, legacy_install_set,
// legacy_install_scan, legacy_clear_and_redownload and
// legacy_pick_install_directory.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_legacy_install_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
