#pragma once
// Going back to the older platform client: the command
// legacy_launcher_open_or_restore stops the shell's game downloads, hands the
// partial packages over to the older client's `.temp` naming and either starts
// the launcher (pointing linknode.cfg back at Vorn.net.exe) and ends the shell,
// or starts the restore of the older client in the background. Also the pieces
// the restore reuses: the file check, the wait for a running older client, the
// launcher start and the delayed exit.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "base/result.h"
#include "shell/legacy_launcher/legacy_launcher_host.h"
#include "shell/legacy_launcher/legacy_launcher_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/catalog_records.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

inline constexpr const char* kLegacyClientFileName = "Vorn.net.exe";
inline constexpr const char* kLegacyClientPresenceName = "VornNetPlatform";
inline constexpr const char* kLegacyRestoreCategory = "legacy.launcher.restore";

// The process-wide flag of the one restore that may run.
std::atomic<bool>& legacy_restore_running();

// Body of the command, with the module's settings, the publisher check's (for
// the restore's installer) and the program folders' (the download folder). Errors: the text of program_dir,
// "切换旧版前停止新拉力网下载失败: {}", those of hand_over_partial_packages,
// wait_legacy_client_exit and start_legacy_launcher, "启动旧版恢复线程失败: {}".
Result<LegacyRestoreStatus> legacy_launcher_open_or_restore(const std::shared_ptr<LegacyLauncherHost>& host,
                                                            const LegacyLauncherSettings& settings,
                                                            const SignatureProbeSettings& probe,
                                                            const LegacyPathSettings& paths);

// Moves the partial packages of the download folder to the older client's
// naming: per package the larger of `.downloading` and `.temp` stays as
// `.temp`, and the larger of `.temp` and the package file stays. A file that a
// process still holds open is waited for (package_release_limit). Errors:
// "切换旧版前读取下载目录失败 {}: {}", "切换旧版前安装包仍被其他程序占用 {}，请稍后再试。",
// "切换旧版前删除较小 .downloading 失败 {}: {}", "切换旧版前删除较小 .temp 失败 {}: {}",
// "切换旧版前迁移 .downloading 到 .temp 失败 {} -> {}: {}", "切换旧版前删除较小安装包残片失败 {}: {}",
// "切换旧版前删除较小 .temp 残片失败 {}: {}".
Status hand_over_partial_packages(const std::filesystem::path& download_dir, const SwitchBackTimings& timings);

// The package stems (`Ardenthero_<version>.zip`) of the `.temp` and
// `.downloading` names, in the order given, each once without regard to ASCII case.
std::vector<std::string> partial_package_stems(const std::vector<std::string>& names);

// Whether `Vorn.net Launcher.exe` and `Vorn.net.exe` in the folder are regular files.
bool legacy_client_files_present(const std::filesystem::path& folder);

// Waits until no window titled "VornNetPlatform" exists and the semaphore of
// that name is free. Error after client_exit_limit: "旧版拉力网仍在退出中，请稍后再试。".
Status wait_legacy_client_exit(const SwitchBackTimings& timings);

// Points `Mainexe` back at Vorn.net.exe and starts the launcher in the
// program folder without waiting. Errors: "旧版拉力网文件不完整，已取消切换，请先恢复安装。",
// those of restore_legacy_mainexe, "旧版主程序不存在，未修改 Mainexe，已取消切换。",
// "启动旧版拉力网失败 {}: {}".
Status start_legacy_launcher(const std::filesystem::path& launcher_path, const std::filesystem::path& program_folder);

// Ends the shell through the host with exit code 0 after `delay` (the
// timings' exit_delay), from a detached thread.
void schedule_exit_after_handoff(std::shared_ptr<LegacyLauncherHost> host, std::chrono::milliseconds delay);

// Ends the process at once with `code` (_exit: no worker is joined), the
// running shell's end after a hand-off.
[[noreturn]] void end_process_after_handoff(int code);

// A path as text, characters that are not valid Unicode replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace vornw::shell
