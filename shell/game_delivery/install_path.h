#pragma once
// Recording the install folder as `InstallPath` in section [82] of Vornnet.db.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// The INI text with every InstallPath line of [82] replaced (or the key added
// at the end of the section, or the section added at the end); other lines as
// they were, line ends "\n".
std::string edit_install_path(std::string_view text, std::string_view value);

// Writes the folder into Vornnet.db under its sidecar lock, atomically.
// Errors: those of legacy_db_path, "创建 Vorn.net 配置目录失败 {}: {}", the lock's
// text, "写入安装路径失败 {file}: {}" (also when an existing file cannot be read;
// it then stays as it was).
Status write_install_path(const std::filesystem::path& install_dir);

}  // namespace vornw::shell
