#pragma once
// The partner SDK's commands: sdk_pebble_login, sdk_pebble_pay, sdk_pebble_status.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_sdk_pebble_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
