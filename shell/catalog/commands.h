#pragma once
// The catalog's commands: catalog_games_list, catalog_games_detail,
// catalog_servers_list and catalog_servers_select.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_catalog_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
