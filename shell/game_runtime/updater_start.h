#pragma once
// What comes before the game's updater starts on an install folder: no other
// updater of that folder may still run (one the version check left, one a
// killed shell left behind), and the updater's bytes must pass the publisher
// check.
#include <filesystem>

#include "base/result.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/signature_probe/game_program.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// Waits, at most the timings' updater_update_wait_limit, probing every
// updater_wait_poll, until no process of the updater image names
// (launcher.exe, launcher.old.exe) whose executable lies in `install_dir`
// runs. Errors: the process probe's text; "游戏目录中的 {names} 仍在运行（已等待
// {} 秒），未启动新的更新。" (names joined with " / ") when one still runs.
Status wait_for_folder_updaters(const RuntimeTimings& timings, const std::filesystem::path& install_dir);

// The wait, then `updater` (the folder's launcher.exe) copied and checked
// (verify_game_program with `probe`). Errors: the wait's texts, the check's texts.
Result<VerifiedGameProgram> ready_folder_updater(const RuntimeTimings& timings, const SignatureProbeSettings& probe,
                                                 const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& updater);

}  // namespace vornw::shell
