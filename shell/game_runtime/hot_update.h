#pragma once
// The hot update driver: `launcher.exe -updatebyplatform` followed through the
// launcher bridge to its end. HotUpdateMachine is the whole decision logic
// (events and polls in; record edits, log lines and the outcome out); the
// driver is a thin polling loop around it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/monotonic_clock.h"
#include "base/result.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_runtime/launcher_bridge.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/game_runtime/updater_start.h"

namespace vornw::shell {

// Speed and remaining time of one progress stream.
class TransferRateEstimator {
 public:
  struct Answer {
    std::optional<std::uint64_t> speed_bytes_per_sec;
    std::optional<std::uint64_t> remaining_seconds;
  };
  Answer update(std::uint64_t position, std::uint64_t total, MonotonicTime now);

 private:
  bool started_ = false;
  std::optional<double> speed_;
  MonotonicTime sample_at_{};
  std::uint64_t sample_position_ = 0;
};

// Moves the record's phase forward only, with the phase's text.
void advance_update_phase(RuntimeProcessState& record, RuntimeUpdatePhase phase);

// "更新器进程已退出(exit_code={})，但未收到 launcher 安装及更新完成回调。"
std::string updater_exit_message(int exit_code);

struct UpdateOutcome {
  std::string game_id;
  std::optional<std::string> message;
  std::int32_t result = 0;
  bool success = false;
};

// One thing the machine asks for, in order: a change of the game's record
// (then published), or a log line.
struct RecordEdit {
  std::function<void(RuntimeProcessState&)> edit;
};
using HotUpdateAction = std::variant<RecordEdit, LogLine>;

class HotUpdateMachine {
 public:
  HotUpdateMachine(std::string game_id, bool launch_follows, MonotonicTime start, RuntimeTimings timings);

  // One received event.
  std::vector<HotUpdateAction> on_event(const LauncherBridgeEvent& event, MonotonicTime now);

  // One poll that found no event. `query_exit` asks whether the updater has
  // ended (its exit code) and is called only until it has; `probe` asks
  // whether a launcher.exe process runs.
  struct Poll {
    std::vector<HotUpdateAction> actions;
    std::optional<Status> finished;  // the run's result
    bool companion_wait = false;     // poll again after the short companion pause
  };
  Poll on_idle(MonotonicTime now, const std::function<Result<std::optional<int>>()>& query_exit,
               const std::function<Result<bool>()>& probe);

  const std::optional<UpdateOutcome>& pending() const { return pending_; }
  const std::optional<UpdateOutcome>& parked() const { return parked_; }
  bool activity_observed() const { return activity_; }

 private:
  void log(std::vector<HotUpdateAction>& out, DiagnosticLogLevel level, std::string category, std::string message,
           nlohmann::json details);
  void edit(std::vector<HotUpdateAction>& out, std::function<void(RuntimeProcessState&)> f);
  void phase(std::vector<HotUpdateAction>& out, RuntimeUpdatePhase p);
  void successful_posted(std::vector<HotUpdateAction>& out, std::uint32_t msg, MonotonicTime now);
  Status companion_failure(std::vector<HotUpdateAction>& out, bool limit_form);
  Status finish_succeeded(std::vector<HotUpdateAction>& out, const UpdateOutcome& outcome);
  Status finish_failed(std::vector<HotUpdateAction>& out, const UpdateOutcome& outcome);
  bool tandem_pending() const { return tandem_state_ && (*tandem_state_ == 1 || *tandem_state_ == 3); }

  std::string game_id_;
  bool launch_follows_;
  RuntimeTimings timings_;
  MonotonicTime start_, last_activity_, last_heartbeat_;
  std::optional<MonotonicTime> last_probe_;
  std::optional<int> exit_code_;
  bool activity_ = false;
  std::optional<std::int32_t> tandem_state_;
  std::optional<bool> tandem_ready_;
  std::optional<UpdateOutcome> pending_, parked_;
  std::optional<MonotonicTime> completion_;
  std::vector<std::uint32_t> seen_codes_;
  bool progress_notice_logged_ = false;
  TransferRateEstimator main_rate_, tandem_rate_;
};

// Runs the updater and follows it to the end on the calling thread.
// Errors: the bridge's texts, "启动更新器失败 {}: {}", the machine's texts.
Status drive_launcher_hot_update(const RuntimeContext& context, LegacyRuntimeState& state, const std::string& game_id,
                                 const std::filesystem::path& install_dir, const std::filesystem::path& updater,
                                 bool launch_follows, UpdaterWaitBudget* budget = nullptr);

// Applies machine actions: edits under the lock then published, log lines written.
void apply_hot_update_actions(const RuntimeContext& context, LegacyRuntimeState& state, const std::string& game_id,
                              std::vector<HotUpdateAction>& actions);

}  // namespace vornw::shell
