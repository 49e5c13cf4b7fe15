#pragma once
// What comes before the game's updater starts on an install folder: no other
// updater of that folder may still run (one the version check left, one a
// killed shell left behind), and the updater's bytes must pass the publisher
// check.
#include <chrono>
#include <filesystem>

#include "base/result.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/signature_probe/game_program.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

// How long one start (a launch, a background or forced update) may wait in
// all for earlier updaters of its folder: the version check's wait and the
// updater start's wait draw on the same time, so an updater that never ends
// costs the start one limit, not one per wait.
class UpdaterWaitBudget {
 public:
  explicit UpdaterWaitBudget(std::chrono::milliseconds limit) : limit_(limit) {}
  // What is left of the limit.
  std::chrono::milliseconds left() const { return waited_ >= limit_ ? std::chrono::milliseconds(0) : limit_ - waited_; }
  // The time waited so far.
  std::chrono::milliseconds waited() const { return waited_; }
  void add_waited(std::chrono::milliseconds d) { waited_ += d; }

 private:
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds waited_{0};
};

// Waits, at most what is left of `budget`, probing every updater_wait_poll,
// until no process of the updater image names (launcher.exe,
// launcher.old.exe) of `install_dir` runs (one whose image lies in the folder
// or in its checked copies' folder). Errors: the process probe's text;
// "游戏目录中的 {names} 仍在运行（已等待 {} 秒），未启动新的更新。" (names joined
// with " / ", the seconds this start has waited in all) when one still runs.
Status wait_for_folder_updaters(const RuntimeTimings& timings, const std::filesystem::path& install_dir,
                                UpdaterWaitBudget& budget);

// The uid the programs of the install folder run as (0: root), for the
// meeting folder of the bridge they talk to. Errors: hold_program_folder's.
Result<uid_t> folder_program_uid(const std::filesystem::path& install_dir);

// The wait (on `budget`, else on a budget of its own of the timings'
// updater_update_wait_limit), then `updater` (the folder's launcher.exe)
// opened in the held folder and checked (verify_game_program with `probe`).
// Errors: the wait's texts, the check's texts.
Result<VerifiedGameProgram> ready_folder_updater(const RuntimeTimings& timings, const SignatureProbeSettings& probe,
                                                 const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& updater,
                                                 UpdaterWaitBudget* budget = nullptr);

}  // namespace vornw::shell
