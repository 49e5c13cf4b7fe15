#pragma once
// The legacy launcher's command: legacy_launcher_open_or_restore.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_legacy_launcher_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
