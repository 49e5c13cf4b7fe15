#pragma once
// Adds device_id_get to the dispatcher.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_legacy_paths_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
