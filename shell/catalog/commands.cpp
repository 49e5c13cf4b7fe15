#include "shell/catalog/commands.h"

#include "shell/catalog/catalog.h"
#include "shell/command_set/command_set.h"
#include "shell/records/record.h"

namespace vornw::shell {

using framework::App;

void add_catalog_commands(framework::Dispatcher& d) {
  attach(d, commands::catalog_games_list(), [](const App&, const ListGamesRequest& r) { return catalog_games_list(r); });
  attach(d, commands::catalog_games_detail(),
         [](const App&, const GetGameDetailRequest& r) { return catalog_games_detail(r); });
  attach(d, commands::catalog_servers_list(), [](const App&, const ListServersRequest& r) { return catalog_servers_list(r); });
  attach(d, commands::catalog_servers_select(),
         [](const App&, const SelectServerRequest& r) { return catalog_servers_select(r); });
}

}  // namespace vornw::shell
