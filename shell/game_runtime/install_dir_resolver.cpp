/*
 * Builds the two kinds of install folder resolver, each a pair of a lookup and a not-found text.
 * One forwards both calls to the legacy install candidates, while the other ignores the probe
 * settings and always finds nothing.
 */
#include "shell/game_runtime/install_dir_resolver.h"

#include <string>

#include "shell/legacy_install/install_candidates.h"

namespace vornw::shell {

InstallDirResolver unresolved_install_dir() {
  return InstallDirResolver{
      [](const SignatureProbeSettings&) -> std::optional<std::filesystem::path> { return std::nullopt; },
      [](std::string_view context) {
        // The context is spliced in directly before a full stop.
        return "未找到 Ardent 英雄客户端，" + std::string(context) +
               "。请先完成下载解压，或设置 VORNW_LEGACY_ARDENT_INSTALL_DIR 指向包含 Ardent.exe、launcher.exe 与 "
               "Config\\serverlist.ini 的目录。未解析到候选路径。";
      }};
}

InstallDirResolver legacy_install_dir_resolver() {
  return InstallDirResolver{[](const SignatureProbeSettings& probe) { return resolve_legacy_install_dir(probe); },
                            [](std::string_view context) { return client_not_found_error(context); }};
}

}  // namespace vornw::shell
