#pragma once
// Adds platform_local_legacy_scan_state and platform_local_mark_legacy_scan_done to the dispatcher.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_platform_local_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
