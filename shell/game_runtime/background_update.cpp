/*
 * Runs the launcher's version check and hot update for an installed game and keeps that game's
 * entry in the shared runtime state in step with the work. start_background_update claims the
 * entry by storing a checking_update record, and background_update_worker then takes it through
 * updating to idle or crashed. Records change under the state's lock, and the resulting copy is
 * published after the lock is released. Successful runs are also saved to a success cache, which
 * can answer later triggers without running the launcher. The forced update after an install takes
 * the same path on the calling thread and reads its outcome back from the entry.
 */
#include "shell/game_runtime/background_update.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_describe.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_runtime/hot_update.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/update_cache.h"
#include "shell/game_runtime/version_check.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace {

constexpr const char* kUpdateCategory = "runtime.update";
#ifdef VORNW_TESTING
// Consumed with exchange(false), so one request makes exactly one thread start fail and the next
// start is normal again.
std::atomic<bool> fail_next_thread{false};
#endif

// Fields not set here keep their defaults. Storing the result replaces the whole map entry, so an
// error or progress left by an earlier run does not carry over.
RuntimeProcessState new_record(const std::string& game_id, std::string status, std::string message) {
  RuntimeProcessState r;
  r.game_id = game_id;
  r.status = std::move(status);
  r.launch_mode = kBackgroundLaunchMode;
  r.runtime_channel = kRuntimeChannel;
  r.last_heartbeat_at = now_unix_millis();
  r.update_message = std::move(message);
  return r;
}

// Publishes the copy returned by the edit, so listeners get the record as stored. When the edit
// returns nothing, nothing is published and the caller is not told.
void edit_and_publish(const RuntimeContext& context, LegacyRuntimeState& state, const std::string& game_id,
                      const std::function<void(RuntimeProcessState&)>& edit) {
  if (auto copy = edit_runtime_state(state, game_id, edit)) publish_runtime_state(context, *copy);
}

void log_skip(const RuntimeProcessState& active, const PrepareGameUpdateRequest& request) {
  write_log(DiagnosticLogLevel::Info, kUpdateCategory, "已有运行态任务，跳过登录后后台更新。",
            nlohmann::json{{"game_id", request.game_id}, {"status", active.status}, {"reason", json_or_null(request.reason)}});
}

// Stores `record` unless the game's status is active; the active record otherwise.
Result<std::optional<RuntimeProcessState>> store_unless_active(LegacyRuntimeState& state,
                                                               const RuntimeProcessState& record) {
  // Two levels to read: a failed Result means the state could not be accessed, while a record
  // inside it is the active one that blocked the store. An empty optional means `record` is now in
  // the map, replacing any inactive entry.
  return state.with_data([&](RuntimeStateMap& map) -> std::optional<RuntimeProcessState> {
    auto it = map.find(record.game_id);
    if (it != map.end() && has_active_status(it->second)) return it->second;
    map[record.game_id] = record;
    return std::nullopt;
  });
}

}  // namespace

Result<BackgroundUpdateStart> start_background_update(const RuntimeContext& context,
                                                      const std::shared_ptr<LegacyRuntimeState>& state,
                                                      const PrepareGameUpdateRequest& request,
                                                      const std::filesystem::path& install_dir, bool run_inline) {
  // An early look that spares a busy game the cache lookup. It decides nothing for good, because
  // the lock is released before the new record is stored; store_unless_active therefore tests
  // again.
  auto active = state->with_data([&](RuntimeStateMap& map) -> std::optional<RuntimeProcessState> {
    auto it = map.find(request.game_id);
    if (it == map.end() || !has_active_status(it->second)) return std::nullopt;
    return it->second;
  });
  if (!active) return fail(active.error());
  if (*active) {
    log_skip(**active, request);
    return BackgroundUpdateStart{std::move(**active), false};
  }

  // These two reasons must reach the launcher even when a success was saved moments ago. A request
  // without a reason compares unequal to both and may be answered from the cache.
  const bool bypass_cache = request.reason == "full_package_installed" || request.reason == "runtime_update_failed_retry";
  if (!bypass_cache && recent_update_success(request.game_id, install_dir, context.timings.update_success_freshness)) {
    auto cached = new_record(request.game_id, "idle", "最近一小时已完成更新检查，本次无需重复检查");
    cached.update_progress_rate = 100.0;
    // The cached answer goes through the guarded store too, otherwise its idle status could
    // overwrite the record of a task that started since the first look.
    auto stored = store_unless_active(*state, cached);
    if (!stored) return fail(stored.error());
    if (*stored) {
      log_skip(**stored, request);
      return BackgroundUpdateStart{std::move(**stored), false};
    }
    publish_runtime_state(context, cached);
    return BackgroundUpdateStart{std::move(cached), false};
  }

  auto checking = new_record(request.game_id, "checking_update", "正在后台检查游戏客户端更新");
  // The claim on the game. If two triggers both found it inactive above, the first stores
  // checking_update here and the second gets that record back and returns with started false.
  auto stored = store_unless_active(*state, checking);
  if (!stored) return fail(stored.error());
  if (*stored) {
    // Another trigger won the race between the two holds.
    log_skip(**stored, request);
    return BackgroundUpdateStart{std::move(**stored), false};
  }
  publish_runtime_state(context, checking);
  write_log(DiagnosticLogLevel::Info, kUpdateCategory, "登录后触发后台游戏更新检查。",
            nlohmann::json{{"game_id", request.game_id},
                           {"account_id", json_or_null(request.account_id)},
                           {"reason", json_or_null(request.reason)},
                           {"install_path", install_dir.string()}});
  // The worker has finished by the time this returns, but the returned process is still the
  // checking_update copy. The outcome has to be read from the state.
  if (run_inline) {
    background_update_worker(context, state, request, install_dir);
    return BackgroundUpdateStart{std::move(checking), true};
  }
  try {
#ifdef VORNW_TESTING
    if (fail_next_thread.exchange(false)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
#endif
    // Everything is captured by value because the detached thread outlives this call and its
    // references. The shared pointer keeps the state alive until the worker ends.
    std::thread([context, state, request, install_dir] { background_update_worker(context, state, request, install_dir); })
        .detach();
  } catch (const std::system_error& e) {
    // The trigger was published as checking: it must not stay so.
    const std::string text = fmt::format("启动后台更新线程失败: {}", e.what());
    std::optional<RuntimeProcessState> crashed = edit_runtime_state(*state, request.game_id, [&](RuntimeProcessState& r) {
      r.status = "crashed";
      r.error = runtime_error_detail(2502, "RUNTIME_UPDATE_FAILED", text);
      r.last_heartbeat_at = now_unix_millis();
      r.update_message = "后台游戏更新失败";
    });
    if (!crashed) return fail(kRuntimeStateBrokenText);
    publish_runtime_state(context, *crashed);
    // The call itself succeeds here: the failure travels in the record, with started false.
    return BackgroundUpdateStart{std::move(*crashed), false};
  }
  return BackgroundUpdateStart{std::move(checking), true};
}

// Expects the game's record to be stored as checking_update already. It returns nothing, so the
// record is the only place where a caller can learn how the run ended.
void background_update_worker(const RuntimeContext& context, const std::shared_ptr<LegacyRuntimeState>& state,
                              const PrepareGameUpdateRequest& request, const std::filesystem::path& install_dir) {
  const std::string& game_id = request.game_id;
  // The version check and the hot update share one wait for earlier updaters.
  UpdaterWaitBudget budget(context.timings.updater_update_wait_limit);
  // The outcome is an error, a version answer or neither. Only an answer that needs no update ends
  // the run early; an error and a missing answer both go on to the hot update.
  const auto outcome = run_launcher_version_check(context.timings, context.probe, install_dir, &budget);
  bool update_found = false;
  if (const auto* error = std::get_if<VersionCheckError>(&outcome)) {
    write_log(DiagnosticLogLevel::Warning, kUpdateCategory, "后台版本检查失败，将继续尝试更新器兜底。",
              nlohmann::json{{"game_id", game_id}, {"error", error->text}, {"reason", json_or_null(request.reason)}});
  } else if (const auto* answer = std::get_if<GameVersion>(&outcome)) {
    // Equal versions normally end the run as idle, but with full_package_installed they still
    // count as an update found, so a fresh install always goes through the hot update.
    update_found = versions_differ(*answer) || request.reason == "full_package_installed";
    if (!update_found) {
      edit_and_publish(context, *state, game_id, [](RuntimeProcessState& r) {
        r.status = "idle";
        r.update_progress_rate = 100.0;
        r.update_position.reset();
        r.update_total.reset();
        r.error.reset();
        r.last_heartbeat_at = now_unix_millis();
        r.update_message = "后台版本检查完成，游戏已是最新版本";
      });
      save_update_success(game_id, install_dir, "up_to_date");
      return;
    }
  }
  // Equal versions have returned above, so update_found is false here only after a failed check or
  // one without an answer.
  const std::string wording = update_found ? "发现客户端更新，正在后台执行 launcher 热更"
                                           : "未收到版本回调，正在后台执行 launcher 热更兜底";
  edit_and_publish(context, *state, game_id, [&](RuntimeProcessState& r) {
    r.status = "updating";
    r.update_progress_rate = 0.0;
    r.update_position = 0;
    r.update_total.reset();
    r.update_remaining_seconds.reset();
    r.error.reset();
    r.last_heartbeat_at = now_unix_millis();
    r.update_message = wording;
  });
  auto updated = run_launcher_hot_update(context, *state, game_id, install_dir, false, &budget);
  if (updated) {
    edit_and_publish(context, *state, game_id, [](RuntimeProcessState& r) {
      r.status = "idle";
      r.update_progress_rate = 100.0;
      // Leaves position and total agreeing with the 100 percent rate: a known total of 2048 ends
      // as 2048 of 2048, an unknown one as 100 of 100.
      const std::uint64_t end = r.update_total.value_or(100);
      r.update_position = end;
      r.update_total = end;
      r.error.reset();
      r.last_heartbeat_at = now_unix_millis();
      r.update_message = "后台游戏更新完成";
    });
    save_update_success(game_id, install_dir, "updated");
    return;
  }
  // No success is saved on this path, so a failed run never becomes a cached answer. The updater's
  // error text is kept in the record.
  edit_and_publish(context, *state, game_id, [&](RuntimeProcessState& r) {
    r.status = "crashed";
    r.error = runtime_error_detail(2502, "RUNTIME_UPDATE_FAILED", updated.error());
    r.last_heartbeat_at = now_unix_millis();
    r.update_message = "后台游戏更新失败";
  });
}

Status run_launcher_hot_update(const RuntimeContext& context, LegacyRuntimeState& state, const std::string& game_id,
                               const std::filesystem::path& install_dir, bool launch_follows,
                               UpdaterWaitBudget* budget) {
  const auto updater = install_dir / "launcher.exe";
  std::error_code ec;
  // With the error code overload, a folder that cannot be examined gives the same not-found error
  // as a missing file instead of throwing.
  if (!std::filesystem::is_regular_file(updater, ec)) return fail(fmt::format("未找到更新器 {}", updater.string()));
  write_log(DiagnosticLogLevel::Info, kUpdateCategory, "准备调用旧版 launcher 执行游戏版本检查/热更。",
            nlohmann::json{{"game_id", game_id},
                           {"install_path", install_dir.string()},
                           {"launcher_path", updater.string()},
                           {"argument", "-updatebyplatform"}});
  write_bridge_callback_config(kUpdateCategory);
  return drive_launcher_hot_update(context, state, game_id, install_dir, updater, launch_follows, budget);
}

Status post_install_forced_update(const RuntimeContext& context, const std::shared_ptr<LegacyRuntimeState>& state,
                                  const std::filesystem::path& install_dir) {
  // The reason below already bypasses the cache for this run. Forgetting the entry first matters
  // for later triggers: if this update fails, no success from before the install is left to answer
  // them.
  if (auto forgotten = forget_update_success(kServedGameId); !forgotten) return fail(forgotten.error());
  if (!state) return fail(kRuntimeStateBrokenText);
  // The reason must match the literal tested in start_background_update and in the worker, since
  // it both bypasses the cache and forces the hot update.
  PrepareGameUpdateRequest request{std::string(kServedGameId), std::nullopt, "full_package_installed"};
  auto started = start_background_update(context, state, request, install_dir, true);
  if (!started) return fail(started.error());
  // With the cache bypassed and no thread to start, started false can only mean that another task
  // holds the game.
  if (!started->started) return fail("已有游戏或更新任务运行，请结束后重试安装后的更新。");
  return state->with_data([](RuntimeStateMap& map) -> Status {
    auto it = map.find(std::string(kServedGameId));
    if (it == map.end()) return fail("安装后的更新状态丢失");
    // The error is tested before the status so that a crashed run returns its own message rather
    // than the general text for an unfinished update.
    if (it->second.error) return fail(it->second.error->message);
    if (it->second.status != "idle") return fail("安装后的更新未完成");
    invalidate_install_dir_cache();
    return {};
  });
}

Result<LaunchGameResult> runtime_prepare_update(const RuntimeContext& context,
                                                const std::shared_ptr<LegacyRuntimeState>& state,
                                                const PrepareGameUpdateRequest& request,
                                                const InstallDirResolver& resolver) {
  if (request.game_id != kServedGameId) return fail(fmt::format("暂不支持更新游戏 {}", request.game_id));
  auto install_dir = resolver.resolve(context.probe);
  if (!install_dir) return fail(resolver.not_found("无法后台更新游戏"));
  // Returns once the worker thread is launched; later progress reaches callers through the
  // published records or runtime_process_get.
  auto started = start_background_update(context, state, request, *install_dir, false);
  if (!started) return fail(started.error());
  // A skipped trigger, a cached answer and a failed thread start are all successful results with
  // started false, told apart by the record's status.
  return LaunchGameResult{started->started, std::move(started->process)};
}

#ifdef VORNW_TESTING
void fail_next_worker_thread_for_testing() { fail_next_thread.store(true); }
#endif

}  // namespace vornw::shell
