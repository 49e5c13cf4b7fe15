#pragma once
// The front end's handle on game delivery: the six task operations behind the
// commands (attached in commands.h), the worker thread that carries a task (with its automatic retries) and the
// cancellation of the game's active downloads. Every operation that takes the
// state lock gives "Delivery 状态锁已损坏。" when it is broken.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/game_delivery/delivery_services.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_delivery/run_failure.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/argument_records.h"
#include "shell/records/delivery_records.h"

namespace vornw::shell {

inline constexpr std::string_view kDefaultTargetVersion = "Ardenthero_v202609091";

// A new queued task (and its worker), the game's active task, the task the
// key already names, or a completed task for an installed client. Errors:
// "暂不支持真实下载游戏 {game id}", the lock text.
Result<DeliveryTask> delivery_task_create(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                                          const DeliveryTaskCreateRequest& request);

// The filtered snapshots, by task id in descending byte order. Error: the lock text.
Result<std::vector<DeliveryTask>> delivery_task_list(GameDeliveryState& state,
                                                     const std::optional<ListTasksRequest>& request);

// Pause (target paused) and cancel (target cancelled). Errors: the lock text,
// "未找到任务 {id}。", "游戏自更新正在写入文件，请等待完成后再操作。".
Result<DeliveryTaskActionResult> stop_task(const DeliveryServices& services, GameDeliveryState& state,
                                           std::string_view task_id, DeliveryTaskStatus target);

// Resume (count_retry false) and retry (true): a paused, failed or cancelled
// task is queued with a new cancel flag and a new worker; any other status is
// answered with `accepted` false. Errors: the lock text, "未找到任务 {id}。".
Result<DeliveryTaskActionResult> restart_task(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                                              std::string_view task_id, bool count_retry);

// The first candidate folder (install folder, Vornnet.db, beside the program,
// the older launcher's settings with the settings' default) that holds an
// installed client.
std::optional<std::filesystem::path> locate_installed_client(const LegacyPathSettings& settings,
                                                             const std::filesystem::path& install_dir);

// A download task that has not run yet: no bytes, download stage, full package.
DeliveryTask new_download_task(std::string id, std::string game_id, DeliveryTaskType type, DeliveryTaskStatus status,
                               const std::filesystem::path& install_dir, std::string target_version);

// The completed task that stands for a client already installed in `client_dir`.
DeliveryTask installed_client_task(std::string id, std::string game_id, DeliveryTaskType type,
                                   const std::filesystem::path& client_dir);

// Starts the task's worker thread (with its own copy of the services), which
// first waits for the task's previous worker to end; not joined.
void spawn_delivery_worker(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                           std::string task_id, CancelFlag cancel_flag);

// The worker's body: runs the task, retrying a failed run up to 4 times after
// 2, 4, 8 and 16 back-off units, then fails the task. A failure that no run
// can mend (FailureKind::Final) fails the task at once.
void delivery_worker_thread(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                            const std::string& task_id, const CancelFlag& cancel_flag);

// Cancels the game's queued, preparing, downloading, paused and installing
// download tasks (not one whose post-install update is writing); the number
// cancelled. Error: the lock text.
Result<std::size_t> cancel_active_delivery_tasks(const DeliveryServices& services, GameDeliveryState& state,
                                                 std::string_view game_id, std::string_view reason);

// Replaces the run a worker makes (empty: run_delivery_task); for tests.
using DeliveryRun =
    std::function<RunStatus(const DeliveryServices&, GameDeliveryState&, std::string_view, const CancelFlag&)>;
#ifdef VORNW_TESTING
void set_delivery_run_for_testing(DeliveryRun run);
#endif

}  // namespace vornw::shell
