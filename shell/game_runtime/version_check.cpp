/*
 * Starts the folder's updater in its version-check mode and turns what it sends over the launcher
 * bridge into one outcome. The bridge is opened before the updater starts, so that there is a
 * receiver for its first message. Events are then polled on the calling thread until one answers,
 * the time runs out, or the updater ends and a short grace period passes. Once the bridge is open,
 * every way out stops it.
 */
#include "shell/game_runtime/version_check.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/monotonic_clock.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/updater_start.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace {

constexpr const char* kVersionCheckCategory = "runtime.version_check";

// Both versions are the same text, so versions_differ answers false for it.
GameVersion no_update_answer() { return GameVersion{std::string(kServedGameId), "legacy-local", "legacy-local", std::nullopt, std::nullopt}; }

// Handles one event; an outcome when the event answers the check.
std::optional<VersionCheckOutcome> handle(const LauncherBridgeEvent& event, std::vector<std::uint32_t>& seen) {
  // A copy-data notice is only logged and never ends the check.
  if (const auto* notice = std::get_if<CopyDataNotice>(&event)) {
    log_bridge_message(kVersionCheckCategory, notice->dw_data, notice->cb_data);
  } else if (const auto* message = std::get_if<WindowMessage>(&event)) {
    log_launcher_message(kVersionCheckCategory, *message, seen);
    // Both messages count as "no update"; any other window message is logged and the polling goes
    // on.
    if (message->msg == WM_NO_NEW_VERSION || message->msg == WM_RUN_WITHOUT_UPDATE) return no_update_answer();
  } else if (const auto* version = std::get_if<GameVersion>(&event)) {
    // A version for another game is dropped without a log line, and the check keeps waiting for
    // the served one.
    if (version->game_id != kServedGameId) return std::nullopt;
    write_log(DiagnosticLogLevel::Info, kVersionCheckCategory, "收到 launcher 游戏版本回调。",
              nlohmann::json{{"game_id", version->game_id},
                             {"local_version", version->local_version ? nlohmann::json(*version->local_version) : nullptr},
                             {"server_version", version->server_version ? nlohmann::json(*version->server_version) : nullptr}});
    return *version;
  }
  return std::nullopt;
}

// Blank text becomes none, so a version made of spaces counts as missing.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

VersionCheckOutcome run_launcher_version_check(const RuntimeTimings& timings, const SignatureProbeSettings& probe,
                                               const std::filesystem::path& install_dir, UpdaterWaitBudget* budget) {
  const auto updater = install_dir / "launcher.exe";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(updater, ec)) return VersionCheckError{"未找到版本检查器 " + updater.string()};
  write_bridge_callback_config(kVersionCheckCategory);
  auto account = folder_program_uid(install_dir);
  if (!account) return VersionCheckError{"启动版本检查器失败 " + updater.string() + ": " + account.error()};
  auto bridge = start_launcher_bridge(timings, *account);
  if (!bridge) return VersionCheckError{bridge.error()};
  log_bridge_started(kVersionCheckCategory, *bridge);

  // May block while an earlier updater of the folder ends. From here on a failure must stop the
  // bridge before returning.
  auto ready = ready_folder_updater(timings, probe, install_dir, updater, budget);
  if (!ready) {
    stop_launcher_bridge(std::move(*bridge));
    return VersionCheckError{"启动版本检查器失败 " + updater.string() + ": " + ready.error()};
  }
  auto child = start_game_updater(std::move(*ready), "-checkversion");
  if (!child) {
    stop_launcher_bridge(std::move(*bridge));
    return VersionCheckError{"启动版本检查器失败 " + updater.string() + ": " + child.error()};
  }

  std::vector<std::uint32_t> seen;
  std::optional<VersionCheckOutcome> outcome;
  // The answer limit counts from here, after the start, so time spent waiting for an earlier
  // updater does not shorten it.
  const auto started = monotonic_now();
  bool ended = false;
  while (!outcome) {
    // Events come first, and continue takes the next one without sleeping. An answer already
    // queued therefore wins over the updater's exit and over the time limit.
    if (auto event = try_receive_bridge_event(*bridge)) {
      outcome = handle(*event, seen);
      continue;
    }
    // A zero timeout only asks whether the updater has ended. That is not yet a failure, since its
    // answer may still be on the way through the bridge.
    if ((*child)->wait_for(std::chrono::milliseconds(0))) {
      ended = true;
      break;
    }
    if (monotonic_now() - started >= timings.version_answer_limit) {
      outcome = NoVersionAnswer{};
      break;
    }
    std::this_thread::sleep_for(timings.version_poll);
  }
  // After the exit only the grace period counts, no longer the answer limit.
  if (ended) {
    const auto grace_end = monotonic_now() + timings.version_grace;
    while (!outcome) {
      if (monotonic_now() >= grace_end) {
        outcome = NoVersionAnswer{};
        break;
      }
      if (auto event = try_receive_bridge_event(*bridge)) {
        outcome = handle(*event, seen);
        continue;
      }
      // Looked at only when no event was waiting, so messages received before the channel closed
      // are still handled. A closed channel ends the grace early.
      if (bridge_channel_closed(*bridge)) {
        outcome = NoVersionAnswer{};
        break;
      }
      std::this_thread::sleep_for(timings.version_grace_poll);
    }
  }
  // The updater runs on; its handle goes, and it is reaped when it ends.
  child->reset();
  stop_launcher_bridge(std::move(*bridge));
  // The outcome is set on every path: the first loop ends with one or with ended, and the grace
  // loop does not end without one.
  return std::move(*outcome);
}

bool versions_differ(const GameVersion& answer) {
  const auto local = trimmed(answer.local_version);
  const auto server = trimmed(answer.server_version);
  // "1.2 " and "1.2" are equal after trimming, "1.2" and "1.3" differ. A missing version on either
  // side gives false, so no update is inferred from an incomplete answer. The comparison is for
  // inequality only: an older server version also counts as different.
  return local && server && *server != "0" && *local != *server;
}

}  // namespace vornw::shell
