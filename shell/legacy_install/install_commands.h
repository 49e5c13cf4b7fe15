#pragma once
// The install folder commands: legacy_install_get, legacy_install_set and
// legacy_install_scan, and save_install_path, the writer of `InstallPath`.
#include <string_view>

#include "base/result.h"
#include "shell/legacy_install/active_delivery_tasks.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/argument_records.h"
#include "shell/records/catalog_records.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// Records the folder as `InstallPath` of section [82]. Errors: "安装目录必须是绝对路径：{}",
// those of legacy_db_path and update_game_section, "写入安装目录失败 {}: {}".
Status save_install_path(std::string_view folder);

// The recorded folder (else the resolved one, else the default install folder
// of a download, as `paths` say), whether it is usable (`probe` checks the
// client) and what a redownload would delete (`settings` name the protected
// folders). Errors: those of legacy_db_install_path.
Result<LegacyInstallGetResult> legacy_install_get(const SignatureProbeSettings& probe, const LegacyInstallSettings& settings,
                                                  const LegacyPathSettings& paths);

// Checks and records the player's folder, drops the cached resolution and
// cancels the game's download tasks through `cancel_downloads`. Errors: "暂不支持设置游戏 {} 的安装目录",
// "安装目录不能为空。", "安装目录必须是绝对路径：{}", "目录 {} 不可用：{}", those of save_install_path.
Result<LegacyInstallSetResult> legacy_install_set(const SignatureProbeSettings& probe,
                                                  const CancelInstallFolderDownloads& cancel_downloads,
                                                  const LegacyInstallSetRequest& request);

// Inspects every candidate in parallel and names the first usable one; a deep
// scan searches the roots of the install settings.
// Errors: those of scan_install_candidates_parallel.
Result<LegacyInstallScanResult> legacy_install_scan(const SignatureProbeSettings& probe,
                                                    const LegacyInstallSettings& settings, bool deep);

}  // namespace vornw::shell
