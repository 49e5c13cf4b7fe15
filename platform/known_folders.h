#pragma once
// Known folders and the program folder.
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace vornw::platform {

// `ProgramData` when set, else /var/lib.
std::optional<std::filesystem::path> program_data_dir();
// `LOCALAPPDATA` when set, else $XDG_DATA_HOME (when absolute), else
// ~/.local/share; none without a home folder. Empty variables count as unset.
std::optional<std::filesystem::path> local_app_data_dir();
// `APPDATA` when set, else $XDG_CONFIG_HOME (when absolute), else ~/.config;
// none without a home folder.
std::optional<std::filesystem::path> roaming_app_data_dir();
// `TEMP` when set, else $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The folder of the running program (/proc/self/exe), unless a test set one.
// Error: the system's error text when the executable's path cannot be read,
// "解析程序安装目录失败。" when that path has no parent folder.
Result<std::filesystem::path> program_dir();
#ifdef VORNW_TESTING
void set_program_dir_for_testing(std::optional<std::filesystem::path> dir);
#endif

}  // namespace vornw::platform
