#pragma once
// The restore of the older platform client, on a thread of its own: the
// installer's address from the shared remote configuration (else the built-in
// one), the download with curl, the publisher check, the silent install into
// the program folder with the channel files source.cfg and linknode.cfg kept
// as they were, then the launcher start and the end of the shell. Progress
// goes through the host's sink as events::legacy_launcher_restore.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "base/result.h"
#include "shell/legacy_launcher/legacy_launcher_host.h"
#include "shell/legacy_launcher/legacy_launcher_settings.h"
#include "shell/records/catalog_records.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// The thread body: restore_legacy_client; a failure is reported as "failed"
// and logged as an error. Clears legacy_restore_running in every case.
void legacy_restore_thread(std::shared_ptr<LegacyLauncherHost> host, LegacyLauncherSettings settings,
                           SignatureProbeSettings probe, std::filesystem::path program_folder,
                           std::filesystem::path launcher_path, std::filesystem::path installer_path);

// Errors end the restore: "创建旧版恢复目录失败 {}: {}", "创建下载目录失败 {}: {}",
// the curl-missing text, "启动旧版恢复下载失败: {}", "旧版恢复安装包下载失败，curl 退出码 {}",
// "替换旧版恢复安装包失败 {}: {}", "保存旧版恢复安装包失败 {} -> {}: {}",
// "旧版恢复安装包签名校验未通过 {}：{}", "备份渠道配置失败 {}: {}" (also for the
// backup on disk), those of put_back_left_channel_files,
// "旧版恢复安装目录无法作为安装器参数传递：{}", "启动旧版恢复安装器失败 {}: {}",
// "旧版恢复安装器静默安装失败，退出码 {}", "恢复渠道配置失败 {}: {}" (joined by "；"),
// "旧版安装器执行完成，但本目录缺少 {} 或 {}，已取消切换。", and those of
// wait_legacy_client_exit and start_legacy_launcher.
Status restore_legacy_client(const std::shared_ptr<LegacyLauncherHost>& host, const LegacyLauncherSettings& settings,
                             const SignatureProbeSettings& probe, const std::filesystem::path& program_folder,
                             const std::filesystem::path& launcher_path, const std::filesystem::path& installer_path);

// The backup of the channel files that a restore writes before its installer
// starts and removes once they are back.
std::filesystem::path channel_backup_path(const std::filesystem::path& program_folder);

// Puts back the channel files of a backup that a killed restore left, then
// removes the backup; nothing without one. Errors: "恢复渠道配置失败 {}: {}"
// (joined by "；"; the backup stays).
Status put_back_left_channel_files(const std::filesystem::path& program_folder);

// The address from the shared configuration, else the built-in one (a warning
// record names why). Error: only when the built-in address is refused.
Result<std::string> restore_installer_url(const LegacyRestoreSettings& settings);

// The text when it is an absolute https address with a host. Errors:
// "restoreInstallerUrl 不是有效下载地址。", "restoreInstallerUrl 必须是 HTTPS 下载地址。".
Result<std::string> validate_restore_installer_url(std::string_view text);

// The last Content-Length of curl's header output (one leading '+' allowed);
// none when no value reads.
std::optional<std::uint64_t> content_length_of(std::string_view headers);

// A command line split into arguments by the rules of the Windows C runtime
// (blanks separate, double quotes group, backslashes escape only before a quote).
std::vector<std::string> split_windows_command_line(std::string_view line);

// The size from the file's metadata. Error: "读取文件大小失败 {}: {}".
Result<std::uint64_t> read_file_size(const std::filesystem::path& path);

// The progress record of one step of the restore.
LegacyRestoreProgress restore_progress(std::string_view status, std::string_view message, double progress_rate,
                                       std::optional<std::uint64_t> downloaded_bytes,
                                       std::optional<std::uint64_t> total_bytes,
                                       const std::filesystem::path& launcher_path,
                                       const std::filesystem::path& installer_path);

}  // namespace vornw::shell
