/*
 * Carries one accepted launch from the update check to the end of the client, blocking the calling
 * thread throughout. Chain::run goes through the steps in order, and a step that gives false or no
 * child ends the chain after recording or logging why. The steps share the job, the runtime
 * context and one updater wait budget, and they report through change(), which edits the stored
 * record and publishes the copy it gets back. The order matters: updaters must be gone before the
 * login file, the arguments and the client are handled. run_launch_chain turns an escaped
 * exception into a crashed record.
 */
#include "shell/game_launch/launch_chain.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_describe.h"
#include "base/monotonic_clock.h"
#include "base/result.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif
#include "framework/app.h"
#include "platform/process.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_launch/launch_arguments.h"
#include "shell/game_runtime/app_context.h"
#include "shell/game_runtime/background_update.h"
#include "shell/game_runtime/process_probe.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/update_cache.h"
#include "shell/game_runtime/version_check.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"
#include "shell/signature_probe/game_program.h"

namespace vornw::shell {
namespace {

#ifdef VORNW_TESTING
// chain_step reads the hook at the moment a step is reached, so it must be set before the launch
// gets that far.
TestSeam<std::function<void(std::string_view)>> chain_hook_seam;
#endif

// Without VORNW_TESTING the body is empty and the parameter goes unused, hence the attribute.
void chain_step([[maybe_unused]] std::string_view step) {
#ifdef VORNW_TESTING
  if (const auto hook = chain_hook_seam.get()) (*hook)(step);
#endif
}

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMainWindow = "main";

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    // The separator goes in front of a name once there is text, so none trails: launcher.exe and
    // launcher.old.exe with " / " give "launcher.exe / launcher.old.exe", and an empty list gives
    // an empty string.
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

class Chain {
 public:
  Chain(const framework::App& app, std::shared_ptr<LegacyRuntimeState> state, LaunchJob job)
      : app_(app),
        runtime_(runtime_context(app)),
        state_(std::move(state)),
        job_(std::move(job)),
        game_id_(job_.request.game_id),
        updater_wait_(runtime_.timings.updater_update_wait_limit) {}

  void run() {
    // A cached success bypasses the whole update step, but the wait below still runs, because an
    // updater started earlier may still be at work in the folder.
    if (!job_.skip_update_check && !prepare_update()) return;
    if (!wait_for_updaters()) return;
    chain_step("arguments");
    copy_login_ini(job_.request, job_.install_dir);
    const std::vector<std::string> args = build_launch_arguments(job_.request);
    auto child = start_client(args);
    // start_client has already recorded or logged the reason, so there is nothing left to report.
    if (!child) return;
    watch(*child);
  }

 private:
  // Changes the game's record (with a fresh heartbeat) and publishes it; a
  // broken lock or a missing entry skips both.
  void change(const std::function<void(RuntimeProcessState&)>& edit) {
    auto copy = edit_runtime_state(*state_, game_id_, [&](RuntimeProcessState& r) {
      edit(r);
      r.last_heartbeat_at = now_unix_millis();
    });
    if (copy) publish_runtime_state(runtime_, *copy);
  }

  // Records the failure but does not stop the chain: the caller must still return false or
  // nullptr. update_message is the short line of the record, while code, name and text form its
  // error.
  void crash(std::string update_message, std::uint16_t code, std::string name, std::string text) {
    change([&](RuntimeProcessState& r) {
      r.status = "crashed";
      r.update_message = update_message;
      r.error = runtime_error_detail(code, name, text);
    });
  }

  // Step 1: the version check and, when needed, the hot update. False when
  // the chain ends here.
  bool prepare_update() {
    const VersionCheckOutcome outcome =
        run_launcher_version_check(runtime_.timings, runtime_.probe, job_.install_dir, &updater_wait_);
    // A failed check does not end the launch. An error outcome holds no GameVersion, so after the
    // warning the code reaches the branch for a missing answer and runs the hot update.
    if (const auto* error = std::get_if<VersionCheckError>(&outcome)) {
      write_log(DiagnosticLogLevel::Warning, "runtime.version_check", "launcher 版本检查失败，将继续尝试更新器兜底。",
                json{{"game_id", game_id_}, {"error", error->text}});
    }
    const auto* answer = std::get_if<GameVersion>(&outcome);
    if (!answer) return hot_update("未收到版本回调，正在启动 launcher 热更兜底");
    const bool differ = versions_differ(*answer);
    // Kept for the log line in start_client, which writes null when the check was skipped or gave
    // no answer.
    version_details_ = json{{"game_id", answer->game_id},
                            {"local_version", json_or_null(answer->local_version)},
                            {"server_version", json_or_null(answer->server_version)},
                            {"needs_update", differ}};
    if (differ) return hot_update("发现客户端更新，正在启动 launcher 热更");
    change([](RuntimeProcessState& r) {
      r.update_progress_rate = 100.0;
      r.update_message = "游戏已是最新版本，准备启动";
      r.error.reset();
    });
    // Lets a later launch of the same game from the same folder skip the check while the entry is
    // fresh; runtime_launch_game makes that decision.
    save_update_success(game_id_, job_.install_dir, "up_to_date");
    return true;
  }

  bool hot_update(const std::string& wording) {
    // Totals, remaining time and error are cleared along with the progress, so that old figures do
    // not stand beside the new "updating" status.
    change([&](RuntimeProcessState& r) {
      r.status = "updating";
      r.update_progress_rate = 0.0;
      r.update_position = 0;
      r.update_total.reset();
      r.update_remaining_seconds.reset();
      r.update_message = wording;
      r.error.reset();
    });
    auto updated = run_launcher_hot_update(runtime_, *state_, game_id_, job_.install_dir, true, &updater_wait_);
    if (!updated) {
      crash("游戏更新失败", 2502, "RUNTIME_UPDATE_FAILED", updated.error());
      return false;
    }
    // Set after a successful update, so it is also true when no version answer came and the
    // updater ran as the fallback.
    needs_update_ = true;
    save_update_success(game_id_, job_.install_dir, "updated");
    return true;
  }

  // Step 2: no time limit; false when a probe fails.
  bool wait_for_updaters() {
    const RuntimeTimings& timings = runtime_.timings;
    const auto pause = timings.updater_wait_poll;
    const auto publish_every = timings.updater_wait_publish;
    // Dated one full interval back, so that the first pass that finds an updater publishes at once
    // instead of after publish_every.
    MonotonicTime last_publication = monotonic_now() - publish_every;
    bool waited = false;
    for (;;) {
      // Only the game's own updater counts: a program of that name elsewhere
      // is none of its business. Both names from one reading of the list.
      auto found = processes_running_in({kUpdaterImageNames[0], kUpdaterImageNames[1]}, job_.install_dir);
      // A list that cannot be read ends the launch; taking it for an empty one could start the
      // client beside a running updater.
      if (!found) {
        crash("等待 launcher 退出失败", 2503, "RUNTIME_LAUNCH_FAILED", found.error());
        return false;
      }
      const std::vector<std::string>& running = *found;
      if (running.empty()) break;
      if (!waited) {
        write_log(DiagnosticLogLevel::Info, "runtime.launch", "检测到 launcher 进程仍在运行，等待退出后启动游戏。",
                  json{{"game_id", game_id_}, {"running_processes", running}});
        waited = true;
      }
      const MonotonicTime now = monotonic_now();
      // The list is polled at every pause, but the record is published at most once per
      // publish_every. Each publication also renews the heartbeat through change().
      if (now - last_publication >= publish_every) {
        const std::string message = "等待 " + join(running, " / ") + " 退出后启动游戏";
        change([&](RuntimeProcessState& r) {
          r.status = "launching";
          r.update_message = message;
          r.error.reset();
        });
        last_publication = now;
      }
      std::this_thread::sleep_for(pause);
    }
    if (waited) {
      write_log(DiagnosticLogLevel::Info, "runtime.launch", "launcher 进程已退出，继续启动游戏。",
                json{{"game_id", game_id_}, {"process_names", json::array({kUpdaterImageNames[0], kUpdaterImageNames[1]})}});
    }
    return true;
  }

  bool partner_launch() const { return job_.request.legacy && job_.request.legacy->host == "36"; }

  // Step 4: none when the chain ends here (the start failed, or the fresh
  // record could not be stored and the client runs unwatched).
  std::unique_ptr<platform::ChildProcess> start_client(const std::vector<std::string>& args) {
    // Reset before the start, so that the pid registered below lands in the new session. The reset
    // stands even if the check or the start then fails.
    if (partner_launch()) sdk_pebble_reset_game_session();
    const fs::path& exe = job_.client_exe;
    // The folder's answer of the resolution may be old: the client that
    // starts is the copy checked now.
    auto verified = verify_game_program(runtime_.probe, exe);
    if (!verified) {
      crash("游戏启动失败", 2503, "RUNTIME_LAUNCH_FAILED", "启动游戏失败 " + exe.string() + ": " + verified.error());
      return nullptr;
    }
    // It runs in the folder held for its check (the folder of the executable).
    auto started = start_game_program(std::move(*verified), args, true);
    if (!started) {
      crash("游戏启动失败", 2503, "RUNTIME_LAUNCH_FAILED", "启动游戏失败 " + exe.string() + ": " + started.error());
      return nullptr;
    }
    std::unique_ptr<platform::ChildProcess> child = std::move(*started);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    if (partner_launch()) sdk_pebble_register_game_process(pid);
    write_log(DiagnosticLogLevel::Info, "runtime.version_check", "游戏版本准备完成，准备启动游戏。",
              json{{"game_id", game_id_},
                   {"needs_update", needs_update_},
                   {"skip_update_check", job_.skip_update_check},
                   {"version", version_details_ ? *version_details_ : json(nullptr)}});

    // Built from scratch instead of edited, so progress, message and error of the update steps are
    // not carried into the client's record.
    RuntimeProcessState fresh;
    fresh.game_id = game_id_;
    fresh.status = "launching";
    fresh.server_id = job_.request.server_id;
    fresh.launch_mode = job_.request.launch_mode;
    fresh.runtime_channel = kRuntimeChannel;
    fresh.pid = pid;
    fresh.last_heartbeat_at = now_unix_millis();
    // This return comes before the window is hidden, so the main window stays visible when no
    // watch() would bring it back.
    if (auto stored = store_runtime_state(*state_, fresh); !stored) {
      write_log(DiagnosticLogLevel::Error, "runtime.process", "保存游戏启动状态失败。",
                json{{"game_id", game_id_}, {"error", stored.error()}});
      return nullptr;  // the client keeps running; nobody watches it
    }
    publish_runtime_state(runtime_, fresh);
    // The record with the pid goes out as "launching" first, and "running" follows as a
    // publication of its own.
    change([](RuntimeProcessState& r) {
      r.status = "running";
      r.started_at = now_unix_millis();
    });
    if (auto window = app_.get_window(kMainWindow)) (void)window->hide();
    return child;
  }

  // Step 5: waits for the client's end, then brings the main window back.
  void watch(platform::ChildProcess& child) {
    // Blocks for the whole game session. A non-zero code such as 3 still ends as "exited" with
    // exit_code 3; a negative value means that the code is unknown.
    const int code = child.wait();
    if (code < 0) {
      // The child was reaped elsewhere: its exit code is lost.
      change([](RuntimeProcessState& r) {
        r.status = "crashed";
        r.exit_code.reset();
        r.error = runtime_error_detail(2501, "RUNTIME_WAIT_FAILED", "等待游戏进程退出失败: " + sys_error_text(ECHILD));
      });
    } else {
      change([code](RuntimeProcessState& r) {
        r.status = "exited";
        r.exit_code = code;
      });
    }
    // Being on top for a moment raises the window above the others, and switching it off again
    // lets it be covered normally. The results are ignored because the game's end is already
    // recorded.
    if (auto window = app_.get_window(kMainWindow)) {
      (void)window->show();
      (void)window->unminimize();
      (void)window->set_always_on_top(true);
      (void)window->set_focus();
      (void)window->set_always_on_top(false);
    }
  }

  framework::App app_;
  RuntimeContext runtime_;
  std::shared_ptr<LegacyRuntimeState> state_;
  // Must stay declared before game_id_, as runtime_ must before updater_wait_: members are
  // initialised in declaration order, and the later one of each pair reads the earlier.
  LaunchJob job_;
  std::string game_id_;
  std::optional<json> version_details_;
  bool needs_update_ = false;
  // The version check and the hot update share one wait for earlier updaters.
  UpdaterWaitBudget updater_wait_;
};

}  // namespace

#ifdef VORNW_TESTING
void set_launch_chain_hook_for_testing(std::function<void(std::string_view)> hook) {
  // An empty function clears the seam instead of being stored, since calling it in chain_step
  // would throw.
  if (!hook) return chain_hook_seam.reset_for_testing();
  chain_hook_seam.set_for_testing(std::move(hook));
}
#endif

void run_launch_chain(const framework::App& app, const std::shared_ptr<LegacyRuntimeState>& state, LaunchJob job) {
  // Copied before the job is moved into the chain, because the handler below still needs the id.
  const std::string game_id = job.request.game_id;
  std::string text;
  try {
    Chain(app, state, std::move(job)).run();
    return;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "启动流程异常退出。";
  }
  // Nothing leaves the launch thread, and no record stays active for good:
  // a chain that failed this way ends as crashed, so the next launch may run.
  try {
    // Edits the existing record, so fields already set, such as the pid, remain. A second
    // exception here is swallowed, as the launch thread has no caller to take it.
    auto copy = edit_runtime_state(*state, game_id, [&](RuntimeProcessState& r) {
      r.status = "crashed";
      r.update_message = "游戏启动失败";
      r.error = runtime_error_detail(2503, "RUNTIME_LAUNCH_FAILED", text);
      r.last_heartbeat_at = now_unix_millis();
    });
    if (copy) publish_runtime_state(runtime_context(app), *copy);
  } catch (...) {
  }
}

}  // namespace vornw::shell
