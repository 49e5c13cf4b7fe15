#pragma once
// Adds source_config_get to the dispatcher.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_source_config_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
