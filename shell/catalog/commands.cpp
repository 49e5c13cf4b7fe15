#include "shell/catalog/commands.h"

#include "shell/catalog/catalog.h"
#include "shell/command_set/command_set.h"
#include "shell/records/record.h"

namespace vornw::shell {


void add_catalog_commands(framework::Dispatcher& d) {
  attach(d, commands::catalog_games_list(),
         [](const framework::App& app, const ListGamesRequest& r) { return catalog_games_list(app, r); });
  attach(d, commands::catalog_games_detail(),
         [](const framework::App& app, const GetGameDetailRequest& r) { return catalog_games_detail(app, r); });
  attach(d, commands::catalog_servers_list(),
         [](const framework::App& app, const ListServersRequest& r) { return catalog_servers_list(app, r); });
  attach(d, commands::catalog_servers_select(),
         [](const framework::App& app, const SelectServerRequest& r) { return catalog_servers_select(app, r); });
}

}  // namespace vornw::shell
