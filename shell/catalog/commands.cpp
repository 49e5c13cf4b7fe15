/*
 * Ties the catalog's commands to their bodies. A handler receives its request already read as a
 * record, takes the settings it needs from the application at the time of the call, and returns
 * the body's answer unchanged.
 */
#include "shell/catalog/commands.h"

#include "framework/settings.h"
#include "shell/catalog/catalog.h"
#include "shell/command_set/command_set.h"
#include "shell/records/record.h"
#include "shell/signature_probe/app_settings.h"

namespace vornw::shell {

using framework::App;

namespace {

// The settings must be registered with the application before a command runs, because the lookup's
// result is dereferenced without a check.
CatalogSettings catalog_settings(const App& app) { return *framework::settings_of<CatalogSettings>(app); }

}  // namespace

void add_catalog_commands(framework::Dispatcher& d) {
  attach(d, commands::catalog_games_list(), [](const App& app, const ListGamesRequest& r) {
    return catalog_games_list(signature_probe_settings(app), r);
  });
  attach(d, commands::catalog_games_detail(), [](const App& app, const GetGameDetailRequest& r) {
    return catalog_games_detail(catalog_settings(app), signature_probe_settings(app), r);
  });
  attach(d, commands::catalog_servers_list(), [](const App& app, const ListServersRequest& r) {
    return catalog_servers_list(catalog_settings(app), signature_probe_settings(app), r);
  });
  attach(d, commands::catalog_servers_select(), [](const App& app, const SelectServerRequest& r) {
    return catalog_servers_select(catalog_settings(app), signature_probe_settings(app), r);
  });
}

}  // namespace vornw::shell
