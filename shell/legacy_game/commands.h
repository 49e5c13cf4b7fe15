#pragma once
// The legacy game's commands: the catalog, the install folder commands and
// clear and redownload.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_legacy_game_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
