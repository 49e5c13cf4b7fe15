/*
 * Holds back an updater start until the install folder has no updater running, then verifies the
 * program that is to be started. The wait polls the process list and charges its time to a budget
 * that several waits of one start can share. Verification comes after the wait, so a folder that
 * stays busy fails before its updater is opened.
 */
#include "shell/game_runtime/updater_start.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/monotonic_clock.h"
#include "platform/process_rights.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_runtime/process_probe.h"
#include "shell/game_runtime/runtime_settings.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kUpdaterNames = {"launcher.exe", "launcher.old.exe"};

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : " / ") + name;
  return out;
}

}  // namespace

Status wait_for_folder_updaters(const RuntimeTimings& timings, const fs::path& install_dir, UpdaterWaitBudget& budget) {
  const MonotonicTime begin = monotonic_now();
  // The deadline is fixed from what earlier waits left: with a limit of 10 s and 4 s used, this
  // one gets 6 s. With nothing left the folder is still probed once, and an idle one passes.
  const MonotonicTime end = begin + budget.left();
  // Adds the current wait to the earlier ones, so it may be called only before add_waited below;
  // afterwards this wait would count twice.
  const auto waited_in_all = [&] {
    return budget.waited() + std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - begin);
  };
  // Set once a probe has found an updater. It keeps the waiting message to one line and allows the
  // "exited" message only after a real wait.
  bool waited = false;
  Status outcome;
  for (;;) {
    // Both names from one reading of the process list.
    auto found = processes_running_in(kUpdaterNames, install_dir);
    if (!found) {
      outcome = fail(found.error());
      break;
    }
    const std::vector<std::string>& running = *found;
    if (running.empty()) break;
    if (!waited) {
      write_log(DiagnosticLogLevel::Info, "runtime.update", "检测到 launcher 进程仍在运行，等待退出后再启动更新。",
                nlohmann::json{{"install_path", install_dir.string()}, {"running_processes", running}});
      waited = true;
    }
    if (monotonic_now() >= end) {
      outcome = fail(fmt::format("游戏目录中的 {} 仍在运行（已等待 {} 秒），未启动新的更新。", join(running),
                                 whole_seconds(waited_in_all())));
      break;
    }
    // Sleeps one poll step or the time left, whichever is shorter: with 120 ms left and a 500 ms
    // step, 120 ms. The floor of 1 ms keeps the loop from spinning when the rest rounds down to
    // zero or has just passed.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        timings.updater_wait_poll,
        std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(end - monotonic_now()),
                                            std::chrono::milliseconds(1))));
  }
  // Reached from every exit of the loop, so a failed probe or a timeout is charged to the budget
  // too.
  budget.add_waited(std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - begin));
  if (outcome && waited) {
    write_log(DiagnosticLogLevel::Info, "runtime.update", "launcher 进程已退出，继续启动更新。",
              nlohmann::json{{"install_path", install_dir.string()}});
  }
  return outcome;
}

Result<uid_t> folder_program_uid(const fs::path& install_dir) {
  auto held = platform::hold_program_folder(install_dir);
  if (!held) return fail(held.error());
  // A held folder without an account means its programs run as root, hence 0.
  return held->account ? held->account->uid : 0;
}

Result<VerifiedGameProgram> ready_folder_updater(const RuntimeTimings& timings, const SignatureProbeSettings& probe,
                                                 const fs::path& install_dir, const fs::path& updater,
                                                 UpdaterWaitBudget* budget) {
  // Used only when the caller passes no budget; the wait then has the full limit to itself.
  UpdaterWaitBudget own(timings.updater_update_wait_limit);
  if (auto idle = wait_for_folder_updaters(timings, install_dir, budget ? *budget : own); !idle) {
    return fail(idle.error());
  }
  return verify_game_program(probe, updater);
}

}  // namespace vornw::shell
