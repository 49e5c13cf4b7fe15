/*
 * Registers the legacy game's commands with the dispatcher, each under the name that callers use.
 * A command's arguments are read by the descriptor beside its function, then passed to a small
 * lambda that calls the function doing the work. Adding a command means one more entry here, with
 * a lambda parameter that fits the argument type.
 */
#include "shell/legacy_game/commands.h"

#include "shell/legacy_game/catalog.h"
#include "shell/legacy_game/clear_and_redownload.h"
#include "shell/legacy_game/install_commands.h"
#include "shell/main/command_bridge.h"
#include "shell/records/record.h"

namespace vornw::shell {

namespace command = framework::command;

void add_legacy_game_commands(framework::Dispatcher& d) {
  d.add("catalog_games_list", command::plain([](const ListGamesRequest& r) { return catalog_games_list(r); },
                                             command::required<ListGamesRequest>("request")));
  d.add("catalog_games_detail",
        command::plain([](const GetGameDetailRequest& r) { return catalog_games_detail(r); },
                       command::required<GetGameDetailRequest>("request")));
  d.add("catalog_servers_list",
        command::plain(
            [](const ListServersRequest& r) -> Result<framework::JsonText> {
              auto servers = catalog_servers_list(r);
              if (!servers) return fail(servers.error());
              return framework::JsonText{write_json(*servers)};
            },
            command::required<ListServersRequest>("request")));
  d.add("catalog_servers_select",
        command::plain([](const SelectServerRequest& r) { return catalog_servers_select(r); },
                       command::required<SelectServerRequest>("request")));
  // The blocking form also takes a text for when the task itself fails, worded for each command.
  d.add("legacy_install_get", command::blocking("读取安装目录任务失败: ", [] { return legacy_install_get(); }));
  d.add("legacy_install_set",
        command::blocking("设置安装目录任务失败: ", [](const LegacyInstallSetRequest& r) { return legacy_install_set(r); },
                          command::required<LegacyInstallSetRequest>("request")));
  d.add("legacy_install_scan",
        command::blocking("扫描历史安装目录任务失败: ",
                          [](const std::optional<bool>& deep) { return legacy_install_scan(deep.value_or(false)); },
                          command::optional<bool>("deepScan")));
  d.add("legacy_clear_and_redownload",
        command::plain([](const LegacyClearAndRedownloadRequest& r) { return legacy_clear_and_redownload(r); },
                       command::required<LegacyClearAndRedownloadRequest>("request")));
}

}  // namespace vornw::shell
