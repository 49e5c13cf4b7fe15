#pragma once
// runtime_launch_game: the checks that can refuse a launch, the game folder
// and client executable, the first runtime record and the launch thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/game_runtime/background_update.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/records/launch_records.h"
#include "shell/records/runtime_records.h"

namespace vornw::framework {
class App;
}

namespace vornw::shell {

// The refusal text for an active runtime record (tandem download first, then
// the status).
std::string launch_refusal_text(const RuntimeProcessState& record);

// The client in `install_dir`: "Ardent_<suffix>.exe" when the trimmed
// `exec_ext` is a plain name (no "/", "\", ":" or "..") and that file exists,
// else "Ardent.exe". A suffix that is not a plain name is logged and ignored.
std::filesystem::path choose_client_executable(const std::filesystem::path& install_dir,
                                               const std::optional<std::string>& exec_ext);

// How the command starts its launch thread: by default a detached thread
// running run_launch_chain; tests may run the job elsewhere.
using LaunchStarter = std::function<void(const framework::App&, std::shared_ptr<LegacyRuntimeState>, LaunchJob)>;

// Body of runtime_launch_game. Errors, in the order of the checks:
// "暂不支持真实启动游戏 {id}", those of check_experience_access, the delivery
// guard's texts, the lock's text, the refusal texts of launch_refusal_text,
// the resolver's not-found text, "未找到游戏客户端 {path}".
Result<LaunchGameResult> runtime_launch_game(const framework::App& app, const std::shared_ptr<LegacyRuntimeState>& state,
                                             const LaunchGameRequest& request, const InstallDirResolver& resolver,
                                             const LaunchStarter& starter = {});

}  // namespace vornw::shell
