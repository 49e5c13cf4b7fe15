#pragma once
// The shell's own folders beside its executable, the log folder search and the
// administrator check.
#include <filesystem>

#include "base/result.h"

namespace vornw::shell {

// The folder of the running executable. Error: "解析程序安装目录失败。".
Result<std::filesystem::path> program_dir();

// `cache` in the program folder, created with its missing parents.
// Errors: the program folder's text, "创建主程序缓存目录失败 {}: {}".
Result<std::filesystem::path> cache_dir();

// Creates the folder (with parents), writes and removes ".webview-write-test".
// Errors: "创建目录失败 {}: {}", "目录不可写 {}: {}".
Status probe_writable_dir(const std::filesystem::path& dir);

// `webview` in the cache folder once it passed the write probe. Errors: those
// of cache_dir and probe_writable_dir.
Result<std::filesystem::path> webview_data_dir();

// The first log folder candidate that passes the write probe: VORNW_LOG_DIR,
// `log` in the program folder, VornW/ArdentRally/log under the local and the
// roaming application data folders, then under the temporary folder. Nothing
// is cached. Error: "无法解析可写的日志目录。".
Result<std::filesystem::path> resolve_log_dir();

// Returns when the process runs as administrator; otherwise shows the
// administrator message box and ends the process with exit code 1.
void check_administrator();

}  // namespace vornw::shell
