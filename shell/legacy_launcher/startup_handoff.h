#pragma once
// The start-up hand-off: a shell started without any argument passes control
// to the launcher beside it, which updates the platform and starts the shell
// again with arguments.
#include <filesystem>

#include "base/result.h"

namespace vornw::shell {

inline constexpr const char* kLegacyLauncherFileName = "Vorn.net Launcher.exe";

// True when the launcher was started (the caller ends the process now); false
// when nothing was done (the shell got an argument, or there is no launcher
// file, or the launcher file is the shell itself). `argc` is main's. Errors:
// "解析当前程序路径失败: {}", "检测到旧版拉力网启动器，但启动失败 {}: {}".
Result<bool> legacy_launcher_startup_handoff(int argc);

// The same for a shell whose executable is `own_path` (an error when it could
// not be determined).
Result<bool> startup_handoff_from(bool has_argument, const Result<std::filesystem::path>& own_path);

// The running executable's path (/proc/self/exe). Error: the system's text.
Result<std::filesystem::path> running_executable_path();

// Whether two paths name the same file: their canonical forms when both
// resolve, else the paths themselves, compared component by component with
// `\` and `/` alike and empty and "." components ignored.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vornw::shell
