/*
 * Checks HotUpdateMachine and TransferRateEstimator without processes, a bridge or real waiting.
 * Script stands in for the driver: it feeds events and polls to the machine, applies the returned
 * edits to one local record and collects the log lines. Tests move its clock by hand with at() or
 * step it with run_until, then compare the record, the returned Status and the logs. The limits in
 * the expected values come from a default-constructed RuntimeTimings, so changing those defaults
 * changes what these tests must expect.
 */
#include "shell/game_runtime/hot_update.h"

#include <gtest/gtest.h>

using namespace vornw::shell;
using namespace std::chrono_literals;
using vornw::RuntimeProcessState;
using vornw::RuntimeUpdatePhase;

namespace {

// Drives the machine with scripted events, exits and probes on a scripted
// clock; record edits go to one local record, log lines are kept.
struct Script {
  // The machine works with differences between times, so the start value itself does not matter.
  vornw::MonotonicTime t0 = vornw::MonotonicTime(std::chrono::hours(1000));
  vornw::MonotonicTime now = t0;
  HotUpdateMachine machine;
  RuntimeProcessState record{.game_id = "82", .status = "updating"};
  std::vector<LogLine> logs;
  int edits = 0;
  // Empty means still running, which is also what the machine's exit query gets from idle().
  std::optional<int> exit_code;  // the updater's end, once it has ended
  bool launcher_runs = false;    // what the process probe finds
  int probes = 0;

  explicit Script(bool launch_follows = false, std::string game = "82")
      : machine(std::move(game), launch_follows, t0, RuntimeTimings{}) {}

  // Applies the actions at once and in order, as the driver does, so the record is current after
  // each event() or idle().
  void apply(std::vector<HotUpdateAction>& actions) {
    for (auto& a : actions) {
      if (auto* line = std::get_if<LogLine>(&a)) {
        logs.push_back(*line);
      } else {
        std::get<RecordEdit>(a).edit(record);
        ++edits;
      }
    }
  }
  void at(std::chrono::milliseconds offset) { now = t0 + offset; }
  void event(const LauncherBridgeEvent& e) {
    auto actions = machine.on_event(e, now);
    apply(actions);
  }
  // One poll at the current time, without moving the clock. Counting the probes lets a test check
  // how often the machine looks for the launcher.
  HotUpdateMachine::Poll idle() {
    auto poll = machine.on_idle(
        now, [&]() -> vornw::Result<std::optional<int>> { return exit_code; },
        [&]() -> vornw::Result<bool> {
          ++probes;
          return launcher_runs;
        });
    apply(poll.actions);
    return poll;
  }
  // Polls every 150 ms until the run ends or `until` passes.
  std::optional<vornw::Status> run_until(std::chrono::milliseconds until) {
    while (now - t0 <= until) {
      auto poll = idle();
      if (poll.finished) return poll.finished;
      // The clock is not moved after the poll that ends the run, so now - t0 is then the moment
      // the machine decided.
      now += poll.companion_wait ? 25ms : 150ms;
    }
    return std::nullopt;
  }
  bool logged(const std::string& message) const {
    for (const auto& l : logs)
      if (l.message == message) return true;
    return false;
  }
};

// Success follows from a non-zero r, so result(0) is a failure and result(1) a success.
UpdateResult result(std::int32_t r, std::optional<std::string> message = std::nullopt) {
  return UpdateResult{"82", r, r != 0, std::move(message)};
}

}  // namespace

// Each case is a success with no companion report. The pairs differ only in launch_follows, which
// shows the launch announcement being appended, kept or cut from the same message.
TEST(HotUpdateMachine, CompletionTexts) {
  struct Case {
    const char* name;
    LauncherBridgeEvent completion;
    bool launch_follows;
    const char* text;
  };
  const Case cases[] = {
      {"posted 2028, launch", WindowMessage{2028, 0, 0}, true, "收到 launcher 完成消息 WM_UPDATE_SUCCEED，准备启动游戏"},
      {"posted 2028", WindowMessage{2028, 0, 0}, false, "收到 launcher 完成消息 WM_UPDATE_SUCCEED"},
      {"result without message, launch", result(1), true, "版本检查/更新完成，准备启动游戏"},
      {"result without message", result(1), false, "版本检查/更新完成"},
      {"result naming the launch, launch", result(1, "更新完成，准备启动游戏"), true, "更新完成，准备启动游戏"},
      {"result naming the launch", result(1, "更新完成，准备启动游戏"), false, "更新完成"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(c.launch_follows);
    s.event(c.completion);
    EXPECT_EQ(s.record.update_phase, RuntimeUpdatePhase::Completed);
    // The companion grace: 0.5 s of 25 ms polls before the run ends.
    auto first = s.idle();
    EXPECT_TRUE(first.companion_wait);
    auto end = s.run_until(2s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    // Completion is at t0 and the grace test is strict, so the poll at exactly 500 ms is the first
    // that may finish.
    EXPECT_GE(s.now - s.t0, 500ms);
    EXPECT_EQ(s.record.update_message, c.text);
    EXPECT_EQ(s.record.update_progress_rate, 100.0);
    // No total was ever reported, so the closing edit falls back to 100 of 100.
    EXPECT_EQ(s.record.update_position, 100u);
    EXPECT_EQ(s.record.update_total, 100u);
    EXPECT_EQ(s.record.update_remaining_seconds, 0u);
    EXPECT_TRUE(s.logged("launcher 更新完成，允许启动游戏。"));
  }
}

// A failure gets no companion grace, so one poll at t0 is enough. The padded message must come
// back untouched, while a blank one gives way to the text with the result number.
TEST(HotUpdateMachine, FailedOutcomes) {
  struct Case {
    const char* name;
    LauncherBridgeEvent event;
    const char* error;
  };
  const Case cases[] = {
      {"result 0 with a padded message", result(0, "  磁盘已满 "), "  磁盘已满 "},
      {"result 0 without message", result(0), "更新回调失败，result=0"},
      {"result 0 with a blank message", result(0, "  "), "更新回调失败，result=0"},
      {"posted 4029", WindowMessage{4029, 0, 0}, "收到 launcher 失败消息 WM_FILE_DOWNLOAD_ERROR"},
      {"posted 2075", WindowMessage{2075, 0, 0}, "收到 launcher 失败消息 WM_INSTALL_LAUNCHER_FILE_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.event(c.event);
    auto end = s.idle().finished;
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error(), c.error);
    EXPECT_TRUE(s.logged("launcher 更新失败，停止启动游戏。"));
  }
}

TEST(HotUpdateMachine, CompanionHoldsTheCompletionBack) {
  Script s;
  s.event(TandemResult{"82", 1, std::nullopt, "下载伴生"});
  EXPECT_EQ(s.record.tandem_state, 1);
  EXPECT_EQ(s.record.tandem_ready, false);
  s.event(result(1));
  EXPECT_TRUE(s.logged("主体更新已完成但伴生未就绪，保持更新中并等待伴生。"));
  EXPECT_TRUE(s.machine.parked());
  s.at(3s);
  // The success is parked, so a poll finds nothing to finish even though the main update is done.
  EXPECT_FALSE(s.idle().finished);
  const int edits = s.edits;
  s.event(TandemResult{"82", 1, std::nullopt, "again"});  // the same state: nothing
  // Not even the message "again" may reach the record, because the state is unchanged.
  EXPECT_EQ(s.edits, edits);
  s.event(TandemResult{"82", 2, std::nullopt, std::nullopt});
  EXPECT_TRUE(s.logged("主体与伴生均已就绪，放行更新完成。"));
  EXPECT_EQ(s.record.tandem_ready, true);
  auto end = s.idle().finished;  // a companion state is known: no grace
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
}

TEST(HotUpdateMachine, CompanionFailureAfterTheUpdaterLeft) {
  Script s;
  // State 3 is known before the success arrives, so the posted 2028 goes directly to parked_.
  s.event(TandemResult{"82", 3, std::nullopt, std::nullopt});
  s.event(WindowMessage{2028, 0, 0});
  EXPECT_TRUE(s.machine.parked());
  s.at(10s);
  s.exit_code = 0;
  EXPECT_FALSE(s.idle().finished);
  // The exit is noticed at 10 s and restarts the inactivity clock. In 150 ms steps the poll at 190
  // s is not yet over the 180 s limit; the next one, at 190.15 s, is.
  auto end = s.run_until(10s + 180s + 1s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error(), "游戏主体更新已完成，但伴生下载失败，无法启动游戏。请重试更新。");
  EXPECT_GT(s.now - s.t0, 190s);
  EXPECT_EQ(s.record.tandem_ready, false);
  EXPECT_EQ(s.record.tandem_message, end->error());
  EXPECT_TRUE(s.logged("launcher 已退出但伴生未就绪，阻止启动。"));
}

TEST(HotUpdateMachine, CompanionProgressParksAPendingSuccess) {
  Script s;
  s.event(WindowMessage{2028, 0, 0});
  // No poll ran since the success, so it still sits in pending_ and this progress can move it to
  // parked_. The total of 0 also covers the unknown size: rate 0 and no total.
  s.event(TandemProgress{"82", 0, 0, std::nullopt});
  EXPECT_TRUE(s.logged("收到伴生进度但状态非下载中，兜底翻转为下载中。"));
  EXPECT_TRUE(s.machine.parked());
  EXPECT_EQ(s.record.tandem_state, 1);
  EXPECT_EQ(s.record.tandem_progress_rate, 0.0);
  EXPECT_FALSE(s.record.tandem_progress_total);
  s.at(7201s);
  // The updater still counts as running, so the inactivity limit is out of play and the overall
  // limit of 7200 s must end the run.
  auto end = s.idle().finished;
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error(), "游戏主体更新已完成，但伴生在 7200 秒内未下载完成，无法启动游戏。请重试更新。");
  EXPECT_TRUE(s.logged("主体更新完成但伴生未就绪，超时收尾并阻止启动。"));
}

TEST(HotUpdateMachine, MainProgress) {
  Script s;
  s.event(UpdateProgress{"82", 50, 0, "校验"});
  EXPECT_EQ(s.record.update_progress_rate, 0.0);
  EXPECT_EQ(s.record.update_position, 50u);
  EXPECT_FALSE(s.record.update_total);
  EXPECT_EQ(s.record.update_phase, RuntimeUpdatePhase::Downloading);
  EXPECT_EQ(s.record.update_message, "校验");
  // Reaching the total moves the phase on without any message from the launcher.
  s.event(UpdateProgress{"82", 200, 200, std::nullopt});
  EXPECT_EQ(s.record.update_phase, RuntimeUpdatePhase::Installing);
  EXPECT_EQ(s.record.update_progress_rate, 100.0);
  EXPECT_EQ(s.record.update_position, 200u);
  EXPECT_EQ(s.record.update_total, 200u);
  EXPECT_EQ(s.record.update_message, "下载完毕正在安装");
  const RuntimeProcessState before = s.record;
  s.event(UpdateProgress{"82", 50, 200, "back"});
  // Comparing the whole record as JSON shows that late progress leaves every serialized field
  // alone, not just the phase.
  EXPECT_EQ(vornw::write_json(s.record), vornw::write_json(before));
  s.event(WindowMessage{4026, 0, 0});  // the phase never goes back
  EXPECT_EQ(s.record.update_phase, RuntimeUpdatePhase::Installing);
}

TEST(HotUpdateMachine, OtherGamesOnlyRestartTheInactivityClock) {
  Script s;
  s.exit_code = 3;
  s.event(WindowMessage{4028, 0, 0});  // activity: no start-up guard
  s.at(1s);
  EXPECT_FALSE(s.idle().finished);  // the exit is seen at 1 s
  s.at(150s);
  // The result names another game, so it must not become an outcome, yet it restarts the
  // inactivity clock at 150 s. At 300 s only 150 s have passed; at 331 s it is 181 s, over the
  // limit of 180 s.
  s.event(UpdateResult{"83", 1, true, std::nullopt});
  EXPECT_FALSE(s.machine.pending());
  s.at(300s);
  EXPECT_FALSE(s.idle().finished);
  s.at(331s);
  auto end = s.idle().finished;
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error(), "更新器进程已退出(exit_code=3)，但未收到 launcher 安装及更新完成回调。");
}

// No event arrives at all, so activity stays unset and the guard keeps probing. The exit is seen
// at the first poll, at 5 s: without a launcher the guard ends the run soon after 30 s, otherwise
// inactivity ends it after 5 + 180 s.
TEST(HotUpdateMachine, StartUpGuardOnlyWhenNoOtherLauncherRuns) {
  for (bool other_runs : {false, true}) {
    SCOPED_TRACE(other_runs ? "another launcher.exe runs" : "no launcher.exe");
    Script s;
    s.launcher_runs = other_runs;
    s.at(5s);
    s.exit_code = 0;
    auto end = s.run_until(400s);
    ASSERT_TRUE(end);
    if (!other_runs) {
      EXPECT_EQ(end->error(),
                "launcher 热更启动异常：超过 30 秒未发现 launcher.exe 进程，且未收到 WM_FILELIST_DOWNLOAD_OK / "
                "WM_INSTALL_COMPLETE 等热更阶段信号。");
      EXPECT_GT(s.now - s.t0, 30s);
      EXPECT_LT(s.now - s.t0, 31s);
      EXPECT_EQ(s.probes, 1);
    } else {
      EXPECT_EQ(end->error(), updater_exit_message(0));
      EXPECT_GT(s.now - s.t0, 185s);
      EXPECT_LT(s.now - s.t0, 186s);
      // With a 2 s interval and 150 ms polls, a probe follows the last one after 14 steps, or 2.1
      // s. From 30.05 s to 185.15 s that makes about 74 probes.
      EXPECT_GT(s.probes, 60);  // every 2 s or so
      EXPECT_LT(s.probes, 80);
    }
  }
}

TEST(HotUpdateMachine, OverallLimitAndHeartbeat) {
  Script s;
  s.at(1s);
  EXPECT_FALSE(s.idle().finished);
  EXPECT_TRUE(s.record.last_heartbeat_at);
  EXPECT_FALSE(s.record.update_message);  // the updater still runs
  s.at(7201s);
  // A running updater does not extend the overall limit.
  auto end = s.idle().finished;
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error(), "等待 launcher 更新完成超时，超过 7200 秒未收到安装及更新完成回调。");
}

TEST(TransferRateEstimator, SmoothsAndEstimates) {
  TransferRateEstimator e;
  const vornw::MonotonicTime t0{};
  // The first call only sets the sample, so there is no speed yet.
  EXPECT_FALSE(e.update(0, 2'000'000, t0).speed_bytes_per_sec);
  auto one = e.update(1'000'000, 2'000'000, t0 + 1s);
  EXPECT_EQ(one.speed_bytes_per_sec, 1'000'000u);
  EXPECT_EQ(one.remaining_seconds, 1u);
  auto two = e.update(1'500'000, 2'000'000, t0 + 2s);
  // A second reading of 500,000 B/s is blended in: 1,000,000 - 500,000 * 0.25 = 875,000.
  EXPECT_EQ(two.speed_bytes_per_sec, 875'000u);
  EXPECT_EQ(two.remaining_seconds, 1u);
  auto stalled = e.update(1'500'000, 2'000'000, t0 + 4s);
  // Two seconds without movement cut the speed once: 875,000 * 0.65 = 568,750.
  EXPECT_EQ(stalled.speed_bytes_per_sec, 568'750u);
  auto back = e.update(10, 2'000'000, t0 + 5s);
  // A smaller position starts over, so the old speed is dropped instead of smoothed.
  EXPECT_FALSE(back.speed_bytes_per_sec);
  auto done = e.update(2'000'000, 2'000'000, t0 + 6s);
  // Position equals total, so a speed exists but no time left is given.
  EXPECT_FALSE(done.remaining_seconds);
}
