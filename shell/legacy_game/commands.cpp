#include "shell/legacy_game/commands.h"

#include <memory>
#include <string>
#include <utility>

#include "shell/legacy_game/runtime_state.h"
#include "shell/command_set/command_set.h"

namespace vornw::shell {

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
  attach(d, commands::runtime_process_get(),
         [](const std::shared_ptr<LegacyRuntimeState>& state, const GetProcessStateRequest& request) {
           return runtime_process_get(*state, request);
         });
  attach(d, commands::runtime_prepare_update(),
         [resolver = std::move(resolver)](const framework::App& app, const std::shared_ptr<LegacyRuntimeState>& state,
                                          const PrepareGameUpdateRequest& request) {
           return runtime_prepare_update(app, state, request, resolver);
         });
}

void add_legacy_game_commands(framework::Dispatcher& d) { add_legacy_game_commands(d, unresolved_install_dir()); }

}  // namespace vornw::shell
