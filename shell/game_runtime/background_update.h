#pragma once
// The background update: the version check and, when an update is found or
// no answer comes, the hot update, without starting the game. Every step is
// written into the game's runtime record and published.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/game_runtime/runtime_context.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/game_runtime/updater_start.h"
#include "shell/records/argument_records.h"
#include "shell/records/runtime_records.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

inline constexpr const char* kBackgroundLaunchMode = "legacy-client-preflight-update";

// How runtime_prepare_update finds the install folder: the resolved folder
// (none when no candidate holds the client; the settings check the client),
// and the not-found text for a context ("无法后台更新游戏").
struct InstallDirResolver {
  std::function<std::optional<std::filesystem::path>(const SignatureProbeSettings&)> resolve;
  std::function<std::string(std::string_view)> not_found;
};

struct BackgroundUpdateStart {
  RuntimeProcessState process;
  bool started = false;
};

// Accepts a trigger: skipped (started false, the active record) while the
// game's status is active, answered from the success cache unless the reason
// bypasses it, else "checking_update" stored and published and the worker run
// (on the calling thread with `run_inline`, else on a detached thread). The
// active test and the store of the new record are made in one hold of the
// lock, so of two triggers at once only one starts. Error: the lock's text.
Result<BackgroundUpdateStart> start_background_update(const RuntimeContext& context,
                                                      const std::shared_ptr<LegacyRuntimeState>& state,
                                                      const PrepareGameUpdateRequest& request,
                                                      const std::filesystem::path& install_dir, bool run_inline);

// The version check and hot update of one trigger; results go into the record.
void background_update_worker(const RuntimeContext& context, const std::shared_ptr<LegacyRuntimeState>& state,
                              const PrepareGameUpdateRequest& request, const std::filesystem::path& install_dir);

// `launcher.exe` of the folder in hot-update mode; the wait for an earlier
// updater of the folder draws on `budget` (none: a budget of its own).
// Errors: "未找到更新器 {}", the driver's texts.
Status run_launcher_hot_update(const RuntimeContext& context, LegacyRuntimeState& state, const std::string& game_id,
                               const std::filesystem::path& install_dir, bool launch_follows,
                               UpdaterWaitBudget* budget = nullptr);

// The forced update after a full-package install, on the calling thread, with
// the game runtime's state.
// Errors: "更新缓存锁异常", "已有游戏或更新任务运行，请结束后重试安装后的更新。",
// "安装后的更新状态丢失", "安装后的更新未完成", the record's error message, the lock's text.
Status post_install_forced_update(const RuntimeContext& context, const std::shared_ptr<LegacyRuntimeState>& state,
                                  const std::filesystem::path& install_dir);

// Body of runtime_prepare_update. Errors: "暂不支持更新游戏 {}", the resolver's
// not-found text, the lock's text.
Result<LaunchGameResult> runtime_prepare_update(const RuntimeContext& context,
                                                const std::shared_ptr<LegacyRuntimeState>& state,
                                                const PrepareGameUpdateRequest& request,
                                                const InstallDirResolver& resolver);

#ifdef VORNW_TESTING
// Makes the next worker thread fail to start; for tests.
void fail_next_worker_thread_for_testing();
#endif

}  // namespace vornw::shell
