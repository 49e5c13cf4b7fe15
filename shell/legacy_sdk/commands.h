#pragma once
// The account SDK's command: legacy_sdk_call.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_legacy_sdk_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
