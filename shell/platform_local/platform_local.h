#pragma once
// platform-local.ini in the program folder: the shell's own settings file,
// holding whether the first automatic scan for a game installation was done.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/records/host_records.h"

namespace vornw::shell {

// platform-local.ini in the program folder. Error: "解析程序安装目录失败。".
Result<std::filesystem::path> platform_local_path();

// Body of `platform_local_legacy_scan_state`: true unless section `Platform`
// has `LegacyInstallInitialScanDone` set to 1, on, yes or true.
// Errors: the program folder's text, "读取本地配置失败 {}: {}".
Result<PlatformLocalScanState> platform_local_legacy_scan_state();

// Body of `platform_local_mark_legacy_scan_done`: sets the key to 1 in section
// `Platform`, keeping the other lines, and replaces the file whole.
// Errors: the program folder's text, "创建本地配置目录失败 {}: {}",
// "读取本地配置失败 {}: {}", "写入本地配置失败 {}: {}".
Status platform_local_mark_legacy_scan_done();

// The file's new text with the key line set (line feeds only, one at the end).
std::string mark_legacy_scan_done_text(std::string_view old_text);

}  // namespace vornw::shell
