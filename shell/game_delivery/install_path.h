#pragma once
// Recording the install folder as `InstallPath` in section [82] of Vornnet.db.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/game_delivery/run_failure.h"

namespace vornw::shell {

// The INI text with every InstallPath line of [82] replaced (or the key added
// at the end of the section, or the section added at the end); other lines as
// they were, line ends "\n".
std::string edit_install_path(std::string_view text, std::string_view value);

// The mark in section [82] that the forced game update after a full install
// is still owed: "InstallUpdatePending=1".
inline constexpr std::string_view kOwedUpdateKey = "InstallUpdatePending";

// The INI text with the owed-update mark of [82] set (right after the
// section's first InstallPath line, or at the section's end) or removed.
std::string edit_owed_update_mark(std::string_view text, bool owed);

// Writes the folder into Vornnet.db under its sidecar lock, atomically, and
// with it the owed-update mark (set when `update_owed`, else removed).
// Errors: those of legacy_db_path, "创建 Vorn.net 配置目录失败 {}: {}", the lock's
// text, "写入安装路径失败 {file}: {}" (also when an existing file cannot be read;
// it then stays as it was). Every error but the lock's is Final.
RunStatus write_install_path(const std::filesystem::path& install_dir, bool update_owed = false);

// Removes the owed-update mark, leaving everything else. Errors as write_install_path.
Status clear_owed_update_mark();

// The recorded install folder when the record still carries the owed-update
// mark; none otherwise (also when Vornnet.db cannot be read).
std::optional<std::filesystem::path> recorded_install_owing_update();

}  // namespace vornw::shell
