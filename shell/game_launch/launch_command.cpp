/*
 * Decides whether a launch request may go ahead and hands an accepted one to a starter, by default
 * a detached thread that runs the launch chain. The checks run from the request itself through
 * access, delivery and runtime state to the files on disk, and the first that fails gives the
 * error text. The runtime record is the lock between launches: it is tested early for a quick
 * refusal and again in the same hold that stores the first record. Once that record is stored, a
 * failed thread start must turn it to crashed, or later launches would be refused.
 */
#include "shell/game_launch/launch_command.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_describe.h"
#include "base/utf.h"
#include "framework/app.h"
#include "framework/settings.h"
#include "shell/catalog/catalog.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_launch/experience_access.h"
#include "shell/game_launch/launch_chain.h"
#include "shell/game_runtime/app_context.h"
#include "shell/game_runtime/update_cache.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLaunchCategory = "runtime.launch";

// The error_code overload does not throw, so a path that is missing or cannot be examined simply
// counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A suffix that keeps the file in the install folder.
bool plain_suffix(std::string_view suffix) {
  // Separators could lead into another folder and a colon has a meaning of its own in Windows
  // paths. A single "." passes, because it becomes the file name "Ardent_..exe" inside the folder.
  return suffix.find_first_of("/\\:") == std::string_view::npos && suffix.find("..") == std::string_view::npos;
}

// Logs the refusal and gives its text.
std::string refuse_active(const LaunchGameRequest& request, const RuntimeProcessState& active) {
  std::string text = launch_refusal_text(active);
  write_log(DiagnosticLogLevel::Info, kLaunchCategory, "启动请求被运行态/伴生状态兜底拦截。",
            json{{"game_id", request.game_id},
                 {"status", active.status},
                 {"tandem_state", active.tandem_state ? json(*active.tandem_state) : json(nullptr)},
                 {"error", text}});
  return text;
}

// Stores the record unless, since the guard, another launch stored an active
// one: that record then. Error: the lock's text.
Result<std::optional<RuntimeProcessState>> store_unless_active(LegacyRuntimeState& state,
                                                               const RuntimeProcessState& record) {
  // Test and store share one hold, so no other launch can slip in between. The result has three
  // outcomes: an error for the lock, a record that blocks the launch, or an empty optional when
  // the new record was stored.
  return state.with_data([&](RuntimeStateMap& map) -> std::optional<RuntimeProcessState> {
    auto it = map.find(record.game_id);
    if (it != map.end() && is_active_record(it->second)) return it->second;
    // Replaces the whole record, so an error or exit code of the previous run does not carry over.
    map[record.game_id] = record;
    return std::nullopt;
  });
}

void start_detached(const framework::App& app, std::shared_ptr<LegacyRuntimeState> state, LaunchJob job) {
  // The thread outlives the command, so it owns copies of the app handle and the state pointer.
  // The lambda is mutable because the job is moved on out of its capture. Creating the thread can
  // throw std::system_error, which runtime_launch_game handles.
  std::thread([app, state = std::move(state), job = std::move(job)]() mutable {
    run_launch_chain(app, state, std::move(job));
  }).detach();
}

}  // namespace

std::string launch_refusal_text(const RuntimeProcessState& record) {
  // States 1 and 3 win over the status: a record that is "running" with state 3 gets the
  // download-failed text. State 2 falls through to the status texts.
  if (record.tandem_state && (*record.tandem_state == 1 || *record.tandem_state == 3)) {
    if (record.tandem_message) return *record.tandem_message;
    return *record.tandem_state == 3 ? "伴生下载失败，请重试更新后再启动游戏" : "伴生正在下载，请等待下载完成后再启动游戏";
  }
  if (record.status == "running") return "游戏已经在运行中，请勿重复启动";
  if (record.status == "launching") return "游戏正在启动，请稍候再试";
  if (record.status == "updating") return "游戏正在更新，请等待更新完成后再启动";
  // Reached for "checking_update" and also for a status not named above.
  return "正在检查游戏更新，请稍候再启动";
}

fs::path choose_client_executable(const fs::path& install_dir, const std::optional<std::string>& exec_ext) {
  const fs::path fallback = install_dir / "Ardent.exe";
  if (!exec_ext) return fallback;
  const std::string suffix(trim_unicode(*exec_ext));
  if (suffix.empty()) return fallback;
  if (!plain_suffix(suffix)) {
    write_log(DiagnosticLogLevel::Warning, kLaunchCategory, "exec_ext 不是单纯的文件名后缀，改用默认游戏客户端。",
              json{{"exec_ext", *exec_ext}, {"exe_path", fallback.string()}});
    return fallback;
  }
  // With "alt" this gives Ardent_alt.exe. If that file is missing, the default is returned without
  // a log line, and whether the default exists is left to the caller.
  const fs::path candidate = install_dir / ("Ardent_" + suffix + ".exe");
  return is_file(candidate) ? candidate : fallback;
}

Result<LaunchGameResult> runtime_launch_game(const framework::App& app, const std::shared_ptr<LegacyRuntimeState>& state,
                                             const LaunchGameRequest& request, const InstallDirResolver& resolver,
                                             const LaunchStarter& starter) {
  if (request.game_id != kServedGameId) return fail("暂不支持真实启动游戏 " + request.game_id);
  const auto& legacy = request.legacy;
  if (legacy && legacy->server_type == 3u) {
    const auto settings = framework::settings_of<ExperienceAccessSettings>(app);
    if (auto allowed = check_experience_access(*settings, request.account_id); !allowed) return fail(allowed.error());
  }
  // Without a managed delivery state there is no such guard, and the launch goes on.
  if (auto delivery = app.state<GameDeliveryState>()) {
    if (auto done = check_post_install_update_done(*delivery, request.game_id); !done) return fail(done.error());
  }
  // An error means the lock's text, while a record inside the result is the active one that
  // refuses the launch.
  auto active = check_launch_allowed(*state, request.game_id);
  if (!active) return fail(active.error());
  if (*active) return fail(refuse_active(request, **active));

  const RuntimeContext runtime = runtime_context(app);
  auto install_dir = resolver.resolve(runtime.probe);
  if (!install_dir) return fail(resolver.not_found("无法启动游戏"));
  const fs::path exe = choose_client_executable(*install_dir, legacy ? legacy->exec_ext : std::nullopt);
  if (!is_file(exe)) return fail("未找到游戏客户端 " + exe.string());
  const bool skip_update_check = recent_update_success(request.game_id, *install_dir, runtime.timings.update_success_freshness);

  write_log(DiagnosticLogLevel::Info, kLaunchCategory, "收到启动游戏请求。",
            json{{"game_id", request.game_id},
                 {"server_id", json_or_null(request.server_id)},
                 {"launch_mode", json_or_null(request.launch_mode)},
                 {"install_path", install_dir->string()},
                 {"exe_path", exe.string()},
                 {"skip_update_check", skip_update_check},
                 {"legacy", legacy_launch_context_summary(legacy)}});
  // Saving the server choice is a side matter: its failure is dropped and the launch continues.
  if (legacy && legacy->server_name) (void)save_server_choice(*legacy->server_name, legacy->server_index);

  RuntimeProcessState first;
  first.game_id = request.game_id;
  first.status = skip_update_check ? "launching" : "checking_update";
  first.server_id = request.server_id;
  first.launch_mode = request.launch_mode;
  first.runtime_channel = kRuntimeChannel;
  first.last_heartbeat_at = now_unix_millis();
  first.update_message = skip_update_check ? "最近一小时已完成更新检查，准备启动游戏" : "正在通过 launcher 检查游戏版本";
  if (skip_update_check) first.update_progress_rate = 100.0;

  // The guard is repeated in the hold that stores, so that of two launches
  // at once only one starts a client.
  auto stored = store_unless_active(*state, first);
  if (!stored) return fail(stored.error());
  if (*stored) return fail(refuse_active(request, **stored));
  publish_runtime_state(runtime, first);

  LaunchJob job{request, *install_dir, exe, skip_update_check};
  try {
    (starter ? starter : LaunchStarter(start_detached))(app, state, std::move(job));
  } catch (const std::system_error& e) {
    // The record must not stay active with no thread behind it.
    const std::string text = fmt::format("启动游戏失败 {}: {}", exe.string(), e.what());
    // Publishes only when the edit succeeded; the caller gets the error text either way.
    if (auto crashed = edit_runtime_state(*state, request.game_id, [&](RuntimeProcessState& r) {
          r.status = "crashed";
          r.update_message = "游戏启动失败";
          r.error = runtime_error_detail(2503, "RUNTIME_LAUNCH_FAILED", text);
          r.last_heartbeat_at = now_unix_millis();
        })) {
      publish_runtime_state(runtime, *crashed);
    }
    return fail(text);
  }
  // Returns the first record as it was stored; the launch thread may already have moved the live
  // one on.
  return LaunchGameResult{true, std::move(first)};
}

}  // namespace vornw::shell
