#pragma once
// The install folder picker: the folder chooser program beside the shell,
// owned by the calling window, one at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/records/catalog_records.h"

namespace vornw::shell {

// The picker program: "vornw-folder-picker" in the program folder unless a test set another.
std::filesystem::path folder_picker_program();
#ifdef VORNW_TESTING
void set_folder_picker_program_for_testing(std::optional<std::filesystem::path> program);
#endif

// Runs the picker for the owner window id and waits for it: the chosen folder,
// none when cancelled. Errors: "打开目录选择框失败: {}", "目录选择执行失败（exit code: N）: {stderr}".
Result<std::optional<std::string>> pick_install_directory_dialog(std::uint64_t owner);

// The window that owns the picker: its native id, asked for once the picker
// is free (the calling window's, handed in by the command).
using PickerOwner = std::function<Result<std::uint64_t>()>;

// Body of legacy_pick_install_directory (on the blocking pool). Errors:
// "目录选择窗口已经打开，请先完成或取消当前选择。", "获取目录选择框所属窗口失败: {}",
// those of pick_install_directory_dialog.
Result<LegacyPickDirectoryResult> legacy_pick_install_directory(const PickerOwner& owner);

}  // namespace vornw::shell
