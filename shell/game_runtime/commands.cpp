#include "shell/game_runtime/commands.h"

#include <memory>
#include <string>
#include <utility>

#include "shell/command_set/command_set.h"
#include "shell/catalog/catalog.h"
#include "shell/legacy_install/clear_and_redownload.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_install/install_commands.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/records/record.h"

namespace vornw::shell {

using framework::App;

InstallDirResolver unresolved_install_dir() {
  return InstallDirResolver{
      [](const framework::App&) -> std::optional<std::filesystem::path> { return std::nullopt; },
      [](const framework::App&, std::string_view context) {
        return "未找到 Ardent 英雄客户端，" + std::string(context) +
               "。请先完成下载解压，或设置 VORNW_LEGACY_ARDENT_INSTALL_DIR 指向包含 Ardent.exe、launcher.exe 与 "
               "Config\\serverlist.ini 的目录。未解析到候选路径。";
      }};
}

void add_legacy_game_commands(framework::Dispatcher& d, InstallDirResolver resolver) {
  attach(d, commands::catalog_games_list(), [](const App&, const ListGamesRequest& r) { return catalog_games_list(r); });
  attach(d, commands::catalog_games_detail(),
         [](const App&, const GetGameDetailRequest& r) { return catalog_games_detail(r); });
  attach(d, commands::catalog_servers_list(), [](const App&, const ListServersRequest& r) -> Result<framework::JsonText> {
    auto servers = catalog_servers_list(r);
    if (!servers) return fail(servers.error());
    return framework::JsonText{write_json(*servers)};
  });
  attach(d, commands::catalog_servers_select(),
         [](const App&, const SelectServerRequest& r) { return catalog_servers_select(r); });
  attach(d, commands::legacy_install_get(), [](const App&) { return legacy_install_get(); });
  attach(d, commands::legacy_install_set(),
         [](const App&, const LegacyInstallSetRequest& r) { return legacy_install_set(r); });
  attach(d, commands::legacy_install_scan(),
         [](const App&, const std::optional<bool>& deep) { return legacy_install_scan(deep.value_or(false)); });
  attach(d, commands::legacy_clear_and_redownload(),
         [](const App&, const LegacyClearAndRedownloadRequest& r) { return legacy_clear_and_redownload(r); });
  attach(d, commands::runtime_process_get(),
         [](const std::shared_ptr<LegacyRuntimeState>& state, const GetProcessStateRequest& request) {
           return runtime_process_get(*state, request);
         });
  attach(d, commands::runtime_prepare_update(),
         [resolver = std::move(resolver)](const App& app, const std::shared_ptr<LegacyRuntimeState>& state,
                                          const PrepareGameUpdateRequest& request) {
           return runtime_prepare_update(app, state, request, resolver);
         });
}

InstallDirResolver legacy_install_dir_resolver() {
  return InstallDirResolver{[](const App&) { return resolve_legacy_install_dir(); },
                            [](const App&, std::string_view context) { return client_not_found_error(context); }};
}

void add_legacy_game_commands(framework::Dispatcher& d) { add_legacy_game_commands(d, legacy_install_dir_resolver()); }

}  // namespace vornw::shell
