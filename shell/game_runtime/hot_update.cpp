/*
 * Follows one updater run from its start to a single success or failure Status.
 * drive_launcher_hot_update drains the bridge's events into on_event, then calls on_idle, and
 * applies the actions both return to the game's record. Events only sort an outcome into pending_
 * (may finish) or parked_ (main update succeeded, companion not ready); on_idle alone ends the
 * run, from pending_ or from one of its limits. Edits are closures that run after the method that
 * queued them has returned, so they must be applied in order and while the machine is alive.
 */
#include "shell/game_runtime/hot_update.h"
#include "shell/game_runtime/updater_start.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json_describe.h"
#include "base/utf.h"
#include "shell/game_runtime/process_probe.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace {

constexpr const char* kUpdate = "runtime.update";
constexpr const char* kTandem = "runtime.update.tandem";
using Phase = RuntimeUpdatePhase;
using std::chrono::milliseconds;

// The result is a literal, so the pointer stays valid. The empty string after the switch covers
// values outside the four cases.
const char* phase_text(Phase p) {
  switch (p) {
    case Phase::Downloading: return "正在下载游戏资源";
    case Phase::Installing: return "下载完毕正在安装";
    case Phase::Finalizing: return "安装完成，正在收尾";
    case Phase::Completed: return "游戏资源更新完成";
  }
  return "";
}

// A missing text and one of only whitespace count the same, so callers fall back to a default for
// both.
bool blank(const std::optional<std::string>& text) { return !text || trim_unicode(*text).empty(); }

// Converting a double outside the target's range is undefined, so both ends are cut first. The
// negated comparison also sends NaN to 0, and the upper bound, which as a double is 2^64, gives
// the largest integer.
std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

bool one_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

// Turns positions into a smoothed speed and a time left. An empty speed means there is no usable
// measurement yet, and an empty remaining time can also mean that position has reached or passed
// total.
TransferRateEstimator::Answer TransferRateEstimator::update(std::uint64_t position, std::uint64_t total,
                                                            MonotonicTime now) {
  // A position that moves backwards means a new transfer began; keeping the old sample would make
  // the unsigned subtraction below wrap to a huge value.
  if (!started_ || position < sample_position_) {
    started_ = true;
    speed_.reset();
    sample_at_ = now;
    sample_position_ = position;
    return {};
  }
  const double t = std::chrono::duration<double>(now - sample_at_).count();
  // Movement within 0.25 s of the sample is not measured yet. The sample stays put, so those bytes
  // count in the next measurement instead of being lost.
  if (position != sample_position_ && t >= 0.25) {
    double v = static_cast<double>(position - sample_position_) / t;
    // Each new reading moves the speed a quarter of the way: from 1,000,000 B/s, a reading of
    // 500,000 gives 1,000,000 - 500,000 * 0.25 = 875,000.
    if (speed_) v = *speed_ + (v - *speed_) * 0.25;
    speed_ = std::max(v, 0.0);
    sample_at_ = now;
    sample_position_ = position;
  } else if (position == sample_position_ && t >= 2.0) {
    // A stall fades the speed by 35% for each update that finds two seconds without movement, so
    // 875,000 becomes 568,750. Renewing the sample time makes the next cut wait another two
    // seconds.
    if (speed_) speed_ = std::max(*speed_ * 0.65, 0.0);
    sample_at_ = now;
    sample_position_ = position;
  }
  if (!speed_ || *speed_ <= 0) return {};
  // At least 1, because a fading speed can round to 0 and s is the divisor below.
  const std::uint64_t s = std::max<std::uint64_t>(saturate(std::round(*speed_)), 1);
  std::optional<std::uint64_t> remaining;
  // Rounded up, so unfinished work shows at least one second: 500,000 bytes left at 875,000 B/s
  // gives 1.
  if (position < total) remaining = saturate(std::ceil(static_cast<double>(total - position) / static_cast<double>(s)));
  return {s, remaining};
}

void advance_update_phase(RuntimeProcessState& record, RuntimeUpdatePhase phase) {
  // Relies on the numeric order of the enumerators. An equal phase passes and rewrites the text,
  // so a caller with its own message must set it after this call. A rejected phase leaves the
  // whole record alone, heartbeat included.
  if (record.update_phase && static_cast<int>(*record.update_phase) > static_cast<int>(phase)) return;
  record.status = "updating";
  record.update_phase = phase;
  record.update_message = phase_text(phase);
  if (phase != Phase::Downloading) {
    record.update_progress_rate = 100.0;
    // With an unknown total this empties the position too, so a caller that wants figures shown
    // must set them afterwards.
    record.update_position = record.update_total;
    record.update_remaining_seconds.reset();
    record.update_speed_bytes_per_sec.reset();
  }
  record.last_heartbeat_at = now_unix_millis();
}

std::string updater_exit_message(int exit_code) {
  return fmt::format("更新器进程已退出(exit_code={})，但未收到 launcher 安装及更新完成回调。", exit_code);
}

// All three clocks begin at start, so the first heartbeat edit is due one heartbeat interval
// later, not on the first poll.
HotUpdateMachine::HotUpdateMachine(std::string game_id, bool launch_follows, MonotonicTime start,
                                   RuntimeTimings timings)
    : game_id_(std::move(game_id)),
      launch_follows_(launch_follows),
      timings_(timings),
      start_(start),
      last_activity_(start),
      last_heartbeat_(start) {}

void HotUpdateMachine::log(std::vector<HotUpdateAction>& out, DiagnosticLogLevel level, std::string category,
                           std::string message, nlohmann::json details) {
  out.push_back(LogLine{level, std::move(category), std::move(message), std::move(details)});
}

// Only queues f. It runs when the caller applies the actions, so f should capture values rather
// than references to locals of the queuing method.
void HotUpdateMachine::edit(std::vector<HotUpdateAction>& out, std::function<void(RuntimeProcessState&)> f) {
  out.push_back(RecordEdit{std::move(f)});
}

// The forward-only check happens when the edit is applied, against the record as it is then.
void HotUpdateMachine::phase(std::vector<HotUpdateAction>& out, RuntimeUpdatePhase p) {
  edit(out, [p](RuntimeProcessState& r) { advance_update_phase(r, p); });
}

// Handles a success announced by a posted message, which carries no game id, so the outcome takes
// the machine's own. With the companion in state 1 or 3 the outcome is parked, and on_idle will
// not finish the run as a success until a state 2 arrives.
void HotUpdateMachine::successful_posted(std::vector<HotUpdateAction>& out, std::uint32_t msg, MonotonicTime now) {
  phase(out, Phase::Completed);
  UpdateOutcome outcome{game_id_, fmt::format("收到 launcher 完成消息 {}", posted_message_name(msg)), 1, true};
  completion_ = now;
  if (tandem_pending())
    parked_ = std::move(outcome);
  else
    pending_ = std::move(outcome);
}

// Queues edits and log lines and sorts outcomes, but does not end the run. Events that name
// another game are dropped after they have restarted the inactivity clock.
std::vector<HotUpdateAction> HotUpdateMachine::on_event(const LauncherBridgeEvent& event, MonotonicTime now) {
  std::vector<HotUpdateAction> out;
  // Set before any filtering, so every event postpones the inactivity limit, even one for another
  // game. activity_ is narrower: it switches off the start-up guard in on_idle and needs a listed
  // code or an event for this game.
  last_activity_ = now;
  if (const auto* notice = std::get_if<CopyDataNotice>(&event)) {
    if (one_of(notice->dw_data, {10026, 10027, 10031, 10032, 9027, 9033})) activity_ = true;
    const bool progress = notice->dw_data == 10026 || notice->dw_data == 9027;
    // Of the two progress codes only the first notice is logged, so repeated progress does not
    // flood the log. Other codes are logged each time.
    if (!progress || !progress_notice_logged_) out.push_back(bridge_message_line(kUpdate, notice->dw_data, notice->cb_data));
    if (progress) progress_notice_logged_ = true;
    return out;
  }
  if (const auto* message = std::get_if<WindowMessage>(&event)) {
    if (auto line = launcher_message_line(kUpdate, *message, seen_codes_)) out.push_back(std::move(*line));
    const std::uint32_t msg = message->msg;
    if (one_of(msg, {4026, 4027, 4028, 2056, 2057})) activity_ = true;
    if (msg == WM_FILE_DOWNLOAD_START) {
      phase(out, Phase::Downloading);
    } else if (msg == WM_INSTALL_PATCH || msg == WM_FILELIST_DOWNLOAD_OK) {
      phase(out, Phase::Installing);
    } else if (msg == WM_INSTALL_COMPLETE) {
      phase(out, Phase::Finalizing);
    } else if (one_of(msg, {2028, 2033, 5028, 5029})) {
      successful_posted(out, msg, now);
    } else if (one_of(msg, {2043, 2074, 2075, 4029})) {
      // A failure is not parked, whatever the companion's state, and it replaces a success still
      // waiting in pending_. Since on_idle looks at pending_ first, it also wins over a parked
      // success.
      pending_ = UpdateOutcome{game_id_, fmt::format("收到 launcher 失败消息 {}", posted_message_name(msg)), 0, false};
    }
    return out;
  }
  if (std::holds_alternative<GameVersion>(event)) return out;

  if (const auto* progress = std::get_if<UpdateProgress>(&event)) {
    if (progress->game_id != game_id_) return out;
    activity_ = true;
    const UpdateProgress p = *progress;
    // Captures this because the estimator is advanced inside the edit, after the phase check. The
    // edit must therefore run while the machine exists.
    edit(out, [this, p, now](RuntimeProcessState& r) {
      // Late progress must not pull the figures back once the download phase is over. Returning
      // here also keeps such samples out of the estimator.
      if (r.update_phase && *r.update_phase != Phase::Downloading) return;
      const auto rate = main_rate_.update(p.position, p.total, now);
      r.update_remaining_seconds = rate.remaining_seconds;
      r.update_speed_bytes_per_sec = rate.speed_bytes_per_sec;
      r.update_position = p.position;
      // A total of 0 means the size is unknown: the rate shows 0 and the total is left empty,
      // which also avoids a division by zero.
      if (p.total == 0) {
        r.update_progress_rate = 0.0;
        r.update_total.reset();
      } else {
        r.update_progress_rate = std::min(100.0, static_cast<double>(p.position) / static_cast<double>(p.total) * 100.0);
        r.update_total = p.total;
      }
      // Must come after update_total is set, because the move to Installing copies the total into
      // the position and clears the speed and time left written above. A position of 210 of 200 is
      // thus recorded as 200 of 200.
      if (p.total > 0 && p.position >= p.total) {
        advance_update_phase(r, Phase::Installing);
      } else {
        advance_update_phase(r, Phase::Downloading);
        // Has to follow advance_update_phase, which writes the standard downloading text over the
        // message.
        if (!blank(p.message)) r.update_message = p.message;
      }
      r.error.reset();
    });
    return out;
  }
  if (const auto* result = std::get_if<UpdateResult>(&event)) {
    if (result->game_id != game_id_) return out;
    activity_ = true;
    UpdateOutcome outcome{result->game_id, result->message, result->result, result->success};
    if (result->success) phase(out, Phase::Completed);
    // The record already shows the completed phase here, yet the run goes on: a parked outcome
    // does not count as finished.
    if (result->success && tandem_pending()) {
      log(out, DiagnosticLogLevel::Info, kTandem, "主体更新已完成但伴生未就绪，保持更新中并等待伴生。",
          {{"game_id", game_id_}, {"tandem_state", *tandem_state_}});
      parked_ = std::move(outcome);
    } else {
      // completion_ starts the companion grace in on_idle, so a failure clears it.
      completion_ = result->success ? std::optional(now) : std::nullopt;
      pending_ = std::move(outcome);
    }
    return out;
  }
  if (const auto* tandem = std::get_if<TandemResult>(&event)) {
    if (tandem->game_id != game_id_) return out;
    activity_ = true;
    // A repeated state changes nothing but the clocks and flags above; even a new message with the
    // same state is not recorded.
    if (tandem_state_ && *tandem_state_ == tandem->state) return out;
    const bool ready = tandem->state == 2;
    // A companion that reports anything but state 2 after the main success, but before the run
    // ended, takes that success back into parked_.
    if (!ready && pending_ && pending_->success) {
      parked_ = std::move(pending_);
      // Moving from an optional leaves it engaged, so without the reset on_idle would finish the
      // run on the emptied outcome.
      pending_.reset();
    }
    log(out, DiagnosticLogLevel::Info, kTandem, "伴生状态变更。",
        {{"game_id", game_id_},
         {"prev_state", json_or_null(tandem_state_)},
         {"state", tandem->state},
         {"ready", ready},
         {"message", json_or_null(tandem->message)}});
    const TandemResult t = *tandem;
    edit(out, [t, ready](RuntimeProcessState& r) {
      r.tandem_state = t.state;
      r.tandem_ready = ready;
      r.tandem_message = t.message;
      if (ready) {
        r.tandem_progress_rate.reset();
        r.tandem_progress_position.reset();
        r.tandem_progress_total.reset();
      }
      // Speed and time left survive only in state 1. The progress figures are cleared on readiness
      // alone, so a state such as 3 keeps showing how far the companion got.
      if (ready || (t.state != 1 && t.state != 2)) {
        r.tandem_remaining_seconds.reset();
        r.tandem_speed_bytes_per_sec.reset();
      }
      r.last_heartbeat_at = now_unix_millis();
    });
    if (ready && parked_) {
      log(out, DiagnosticLogLevel::Info, kTandem, "主体与伴生均已就绪，放行更新完成。", {{"game_id", game_id_}});
      pending_ = std::move(parked_);
      parked_.reset();
      completion_ = now;
    }
    // Assigned last because the log line above reports the old value as prev_state.
    tandem_state_ = tandem->state;
    tandem_ready_ = ready;
    return out;
  }
  if (const auto* tandem = std::get_if<TandemProgress>(&event)) {
    if (tandem->game_id != game_id_) return out;
    activity_ = true;
    const double rate = tandem->total > 0
                            ? std::min(100.0, static_cast<double>(tandem->position) / static_cast<double>(tandem->total) * 100.0)
                            : 0.0;
    const auto estimate = tandem_rate_.update(tandem->position, tandem->total, now);
    // Progress implies that the companion is downloading, so any other known or missing state is
    // turned into state 1, even after a state 2. Comparing an empty optional with a value yields
    // false, so the first progress without a prior state flips too.
    const bool flip = !(tandem_state_ == 1 && tandem_ready_ == false);
    if (flip) {
      // A success that has not yet been acted on must wait again, now that the companion turns out
      // to be unfinished.
      if (pending_ && pending_->success) {
        parked_ = std::move(pending_);
        pending_.reset();
      }
      log(out, DiagnosticLogLevel::Info, kTandem, "收到伴生进度但状态非下载中，兜底翻转为下载中。",
          {{"game_id", game_id_}, {"prev_state", json_or_null(tandem_state_)}});
    }
    const TandemProgress t = *tandem;
    edit(out, [t, rate, estimate, flip](RuntimeProcessState& r) {
      r.tandem_progress_rate = rate;
      r.tandem_progress_position = t.position;
      // As for the main stream, a total of 0 is stored as unknown; the rate computed above is then
      // 0.
      r.tandem_progress_total = t.total > 0 ? std::optional(t.total) : std::nullopt;
      r.tandem_remaining_seconds = estimate.remaining_seconds;
      r.tandem_speed_bytes_per_sec = estimate.speed_bytes_per_sec;
      r.tandem_message = t.message;
      if (flip) {
        r.tandem_state = 1;
        r.tandem_ready = false;
      }
      r.last_heartbeat_at = now_unix_millis();
    });
    tandem_state_ = 1;
    tandem_ready_ = false;
  }
  return out;
}

// Ends a run whose main update succeeded while the companion did not become ready. State 3 decides
// the text first, even at the overall limit; limit_form otherwise picks between the two waiting
// texts and always picks the log line. The same text goes into the record and the returned error.
Status HotUpdateMachine::companion_failure(std::vector<HotUpdateAction>& out, bool limit_form) {
  std::string error;
  if (tandem_state_ == 3)
    error = "游戏主体更新已完成，但伴生下载失败，无法启动游戏。请重试更新。";
  else if (limit_form)
    error = fmt::format("游戏主体更新已完成，但伴生在 {} 秒内未下载完成，无法启动游戏。请重试更新。",
                        whole_seconds(timings_.hot_overall_limit));
  else
    error = "游戏主体更新已完成，但 launcher 退出前未回传伴生就绪，无法启动游戏。请重试更新。";
  if (limit_form)
    log(out, DiagnosticLogLevel::Warning, kTandem, "主体更新完成但伴生未就绪，超时收尾并阻止启动。",
        {{"game_id", game_id_},
         {"error", error},
         {"tandem_state", json_or_null(tandem_state_)},
         {"wait_secs", whole_seconds(timings_.hot_overall_limit)}});
  else
    log(out, DiagnosticLogLevel::Warning, kTandem, "launcher 已退出但伴生未就绪，阻止启动。",
        {{"game_id", game_id_}, {"error", error}, {"tandem_state", json_or_null(tandem_state_)}, {"exit_code", json_or_null(exit_code_)}});
  const auto state = tandem_state_;
  edit(out, [state, error](RuntimeProcessState& r) {
    r.tandem_state = state;
    r.tandem_ready = false;
    r.tandem_message = error;
  });
  return fail(error);
}

// Builds the final text, fills the record to 100% and returns success. The text depends on
// launch_follows_: with a launch to come it mentions the launch exactly where the message does not
// already, without one the announcement is cut out.
Status HotUpdateMachine::finish_succeeded(std::vector<HotUpdateAction>& out, const UpdateOutcome& outcome) {
  std::optional<std::string> m;
  if (outcome.message && !trim_unicode(*outcome.message).empty()) m = std::string(trim_unicode(*outcome.message));
  std::string text;
  if (!m) {
    text = launch_follows_ ? "版本检查/更新完成，准备启动游戏" : "版本检查/更新完成";
  } else if (launch_follows_) {
    text = m->find("准备启动") != std::string::npos ? *m : *m + "，准备启动游戏";
  } else {
    text = *m;
    const std::string cut = "，准备启动游戏";
    // Removes each occurrence; every pass shortens the text, so the loop ends. "更新完成，准备启动游戏"
    // becomes "更新完成".
    for (std::size_t at; (at = text.find(cut)) != std::string::npos;) text.erase(at, cut.size());
  }
  edit(out, [text](RuntimeProcessState& r) {
    advance_update_phase(r, Phase::Completed);
    // The status stays "updating" on success as well; the caller learns the result from the
    // returned Status.
    r.status = "updating";
    r.update_progress_rate = 100.0;
    // Without a known total the record shows 100 of 100, since advance_update_phase would have
    // left the position empty. A total of 200 gives 200 of 200.
    const std::uint64_t end = r.update_total.value_or(100);
    r.update_position = end;
    r.update_total = end;
    r.update_remaining_seconds = 0;
    r.update_message = text;
    r.last_heartbeat_at = now_unix_millis();
    r.error.reset();
  });
  log(out, DiagnosticLogLevel::Info, kUpdate, "launcher 更新完成，允许启动游戏。",
      {{"game_id", game_id_},
       {"result_code", outcome.result},
       {"message", json_or_null(outcome.message)},
       {"accepted_after_process_exit", exit_code_.has_value()}});
  return {};
}

// The message is tested for blankness but passed on untrimmed. The record is not edited here; the
// error travels in the Status.
Status HotUpdateMachine::finish_failed(std::vector<HotUpdateAction>& out, const UpdateOutcome& outcome) {
  const std::string error =
      !blank(outcome.message) ? *outcome.message : fmt::format("更新回调失败，result={}", outcome.result);
  log(out, DiagnosticLogLevel::Warning, kUpdate, "launcher 更新失败，停止启动游戏。",
      {{"game_id", game_id_},
       {"result_code", outcome.result},
       {"message", json_or_null(outcome.message)},
       {"error", error},
       {"process_exited", exit_code_.has_value()}});
  return fail(error);
}

// The order of the checks decides which result wins: a pending outcome, then the updater's exit,
// the start-up guard, the overall limit and the inactivity limit. An outcome already received
// therefore beats a limit that has passed by the same poll.
HotUpdateMachine::Poll HotUpdateMachine::on_idle(MonotonicTime now,
                                                 const std::function<Result<std::optional<int>>()>& query_exit,
                                                 const std::function<Result<bool>()>& probe) {
  Poll poll;
  auto& out = poll.actions;
  if (pending_) {
    const UpdateOutcome outcome = *pending_;
    if (!outcome.success) {
      poll.finished = finish_failed(out, outcome);
      return poll;
    }
    const bool companion_game = outcome.game_id == kServedGameId || outcome.game_id == "10011";
    // The companion's first report may come just after the main success. With no state known, the
    // run holds for the grace period so that such a report can still park the success; any known
    // state skips the wait.
    if (companion_game && !tandem_state_ && completion_ && now - *completion_ < timings_.hot_companion_grace) {
      poll.companion_wait = true;
      return poll;
    }
    poll.finished = finish_succeeded(out, outcome);
    return poll;
  }

  bool running = false;
  if (!exit_code_) {
    auto ended = query_exit();
    if (!ended) {
      poll.finished = fail("等待更新器状态失败: " + ended.error());
      return poll;
    }
    if (!*ended) {
      running = true;
    } else {
      // Keeping the code stops further queries and marks the updater as ended for all later polls.
      exit_code_ = **ended;
      // The exit counts as activity, so the launcher gets the full inactivity limit after it: with
      // 180 s, an exit seen at 10 s allows silence until 190 s.
      last_activity_ = now;
      log(out, DiagnosticLogLevel::Info, kUpdate, "更新器进程已退出，继续等待 launcher 完成回调。",
          {{"game_id", game_id_}, {"exit_code", *exit_code_}, {"exit_success", *exit_code_ == 0}});
    }
  }

  // Catches a launcher that did not come up: the updater has ended, no update activity was seen
  // and no launcher.exe runs. Once activity_ is set this branch stays off for the rest of the run.
  if (exit_code_ && !activity_ && now - start_ > timings_.hot_guard_delay &&
      (!last_probe_ || now - *last_probe_ > timings_.hot_probe_interval)) {
    // Set before probing, so a failing probe is also spaced by the interval. Such a failure is
    // only logged, and the limits below still end the run.
    last_probe_ = now;
    auto found = probe();
    if (!found) {
      log(out, DiagnosticLogLevel::Warning, kUpdate, "探测 launcher.exe 进程失败，继续等待 launcher 完成回调。",
          {{"game_id", game_id_}, {"error", found.error()}});
    } else if (!*found) {
      const std::string error = fmt::format(
          "launcher 热更启动异常：超过 {} 秒未发现 launcher.exe 进程，且未收到 {} / {} 等热更阶段信号。",
          whole_seconds(timings_.hot_guard_delay), posted_message_name(WM_FILELIST_DOWNLOAD_OK),
          posted_message_name(WM_INSTALL_COMPLETE));
      log(out, DiagnosticLogLevel::Warning, kUpdate, "launcher 热更早期保底失败，停止启动游戏。",
          {{"game_id", game_id_},
           {"error", error},
           {"wait_secs", whole_seconds(timings_.hot_guard_delay)},
           {"observed_launcher_update_activity", false},
           {"exit_code", json_or_null(exit_code_)}});
      poll.finished = fail(error);
      return poll;
    }
  }

  // Counted from the start and not extended by events or by a running updater, so it bounds the
  // whole run.
  if (now - start_ > timings_.hot_overall_limit) {
    if (parked_) {
      poll.finished = companion_failure(out, true);
      return poll;
    }
    const std::string error = fmt::format("等待 launcher 更新完成超时，超过 {} 秒未收到安装及更新完成回调。",
                                          whole_seconds(timings_.hot_overall_limit));
    log(out, DiagnosticLogLevel::Warning, kUpdate, "等待 launcher 更新完成超时，停止启动游戏。",
        {{"game_id", game_id_}, {"error", error}, {"process_exited", exit_code_.has_value()}, {"exit_code", json_or_null(exit_code_)}});
    poll.finished = fail(error);
    return poll;
  }

  // Silence counts only after the updater has ended; while it runs, only the overall limit
  // applies. At this point not running implies that exit_code_ is set, since a failed query has
  // returned already.
  if (!running && now - last_activity_ > timings_.hot_inactivity_limit) {
    if (parked_) {
      poll.finished = companion_failure(out, false);
      return poll;
    }
    const std::string error = updater_exit_message(exit_code_.value_or(-1));
    log(out, DiagnosticLogLevel::Warning, kUpdate, "launcher 未返回完成信号，停止启动游戏。",
        {{"game_id", game_id_}, {"error", error}, {"exit_code", json_or_null(exit_code_)}});
    poll.finished = fail(error);
    return poll;
  }

  if (now - last_heartbeat_ > timings_.hot_heartbeat) {
    edit(out, [running](RuntimeProcessState& r) {
      r.last_heartbeat_at = now_unix_millis();
      // Fills an empty message only, so a text from the launcher or a phase is kept.
      if (!running && blank(r.update_message)) r.update_message = "等待 launcher 热更完成回调";
    });
    last_heartbeat_ = now;
  }
  return poll;
}

void apply_hot_update_actions(const RuntimeContext& context, LegacyRuntimeState& state, const std::string& game_id,
                              std::vector<HotUpdateAction>& actions) {
  // Order matters: a completed-phase edit has to land before the final edit that sets the closing
  // figures and text.
  for (auto& action : actions) {
    if (auto* line = std::get_if<LogLine>(&action)) {
      write_log_line(*line);
      continue;
    }
    auto& edit = std::get<RecordEdit>(action);
    // Publishes the copy that the edit returned; if there is none, nothing is published.
    if (auto copy = edit_runtime_state(state, game_id, edit.edit)) publish_runtime_state(context, *copy);
  }
}

Status drive_launcher_hot_update(const RuntimeContext& context, LegacyRuntimeState& state, const std::string& game_id,
                                 const std::filesystem::path& install_dir, const std::filesystem::path& updater,
                                 bool launch_follows, UpdaterWaitBudget* budget) {
  const RuntimeTimings& timings = context.timings;
  auto account = folder_program_uid(install_dir);
  if (!account) return fail(fmt::format("启动更新器失败 {}: {}", updater.string(), account.error()));
  // Started before the updater, so that messages sent during the updater's start have a receiver.
  // From here on every return has to stop the bridge.
  auto bridge = start_launcher_bridge(timings, *account);
  if (!bridge) return fail(bridge.error());
  log_bridge_started(kUpdate, *bridge);
  auto ready = ready_folder_updater(timings, context.probe, install_dir, updater, budget);
  if (!ready) {
    stop_launcher_bridge(std::move(*bridge));
    return fail(fmt::format("启动更新器失败 {}: {}", updater.string(), ready.error()));
  }
  auto child = start_game_updater(std::move(*ready), "-updatebyplatform");
  if (!child) {
    stop_launcher_bridge(std::move(*bridge));
    return fail(fmt::format("启动更新器失败 {}: {}", updater.string(), child.error()));
  }
  // The machine's clock starts only now, so time spent getting the updater ready does not count
  // against its limits.
  HotUpdateMachine machine(game_id, launch_follows, monotonic_now(), timings);
  // A zero wait makes this a query that does not hold up the loop.
  const auto query_exit = [&]() -> Result<std::optional<int>> { return (*child)->wait_for(milliseconds(0)); };
  const auto probe = [] { return process_running("launcher.exe"); };
  Status result;
  for (;;) {
    // Empties the queue before polling, so a completion that arrived together with the exit or a
    // limit is seen first.
    while (auto event = try_receive_bridge_event(*bridge)) {
      auto actions = machine.on_event(*event, monotonic_now());
      apply_hot_update_actions(context, state, game_id, actions);
    }
    auto poll = machine.on_idle(monotonic_now(), query_exit, probe);
    // Applied before finished is examined, because the last poll's actions hold the closing edit
    // and log line.
    apply_hot_update_actions(context, state, game_id, poll.actions);
    if (poll.finished) {
      result = std::move(*poll.finished);
      break;
    }
    std::this_thread::sleep_for(poll.companion_wait ? timings.hot_companion_poll : timings.hot_poll_pause);
  }
  // The updater is left running; it is reaped when it ends.
  child->reset();
  stop_launcher_bridge(std::move(*bridge));
  return result;
}

}  // namespace vornw::shell
