#pragma once
// login_background_resolve: resolutions one at a time under the background lock.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_background_cache_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
