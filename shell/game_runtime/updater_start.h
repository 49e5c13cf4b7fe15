#pragma once
// What comes before the game's updater starts on an install folder: no other
// updater of that folder may still run (one the version check left, one a
// killed shell left behind), and the updater's bytes must pass the publisher
// check.
#include <filesystem>

#include "base/result.h"
#include "shell/signature_probe/game_program.h"

namespace vornw::framework {
class App;
}

namespace vornw::shell {

// Waits, at most the runtime timings' updater_update_wait_limit, probing every
// updater_wait_poll, until no process of the updater image names
// (launcher.exe, launcher.old.exe) whose executable lies in `install_dir`
// runs. Errors: the process probe's text; "游戏目录中的 {names} 仍在运行（已等待
// {} 秒），未启动新的更新。" (names joined with " / ") when one still runs.
Status wait_for_folder_updaters(const framework::App& app, const std::filesystem::path& install_dir);

// The wait, then `updater` (the folder's launcher.exe) copied and checked
// (verify_game_program). Errors: the wait's texts, the check's texts.
Result<VerifiedGameProgram> ready_folder_updater(const framework::App& app, const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& updater);

}  // namespace vornw::shell
