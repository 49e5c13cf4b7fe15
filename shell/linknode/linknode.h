#pragma once
// linknode.cfg in the program folder (section `WebUrl`, shared with the launcher
// and the older client) and the shell's process-wide debug switch.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// The value of `key` in section `WebUrl` of that linknode.cfg, read with the
// profile functions (at most 1023 characters); none when missing or empty.
std::optional<std::string> read_linknode_value(const std::filesystem::path& linknode_path,
                                               std::string_view key);

// Switches the launcher back to the older client: when the folder holds
// `Vorn.net.exe`, writes `Mainexe` = "Vorn.net.exe" into its linknode.cfg and
// verifies it (true); false when that client is absent (nothing written).
// Errors: "写入 {} 的 Mainexe 失败：{}", "校验 {} 的 Mainexe 失败，未启动旧版。".
Result<bool> restore_legacy_mainexe(const std::filesystem::path& dir);

// Whether `debuggerlog` in the program folder's linknode.cfg is "1" (blanks
// around allowed). Computed once per process; concurrent first callers wait for
// the one computation. Never fails: any problem reads as off.
bool read_debug_switch();

#ifdef VORNW_TESTING
// Forgets the computed switch (none) or forces it, so that tests can run both ways.
void set_debug_switch_for_testing(std::optional<bool> value);
#endif

}  // namespace vornw::shell
