#include "shell/catalog/commands.h"

#include "shell/catalog/catalog.h"
#include "shell/command_set/command_set.h"
#include "shell/records/record.h"

namespace vornw::shell {


void add_catalog_commands(framework::Dispatcher& d) {
  attach(d, commands::catalog_games_list(), [](const ListGamesRequest& r) { return catalog_games_list(r); });
  attach(d, commands::catalog_games_detail(),
         [](const GetGameDetailRequest& r) { return catalog_games_detail(r); });
  attach(d, commands::catalog_servers_list(), [](const ListServersRequest& r) { return catalog_servers_list(r); });
  attach(d, commands::catalog_servers_select(),
         [](const SelectServerRequest& r) { return catalog_servers_select(r); });
}

}  // namespace vornw::shell
