#pragma once
// The locked operations that move a delivery task from one status to the
// next, the task ids, and publish_task_state, which announces every change to
// the front end and the log. Each operation copies the snapshot under the
// state lock and publishes it after releasing the lock. Every operation that
// takes the lock gives "Delivery 状态锁已损坏。" when it is broken; a task id
// without an entry gives "未找到任务 {id}。".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/command_set/events.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_delivery/run_failure.h"
#include "shell/records/served_game.h"

namespace vornw::shell {

inline constexpr std::string_view kDeliveryGameName = "Ardent英雄";
inline constexpr std::string_view kPostInstallPendingText =
    "完整包安装后的游戏自更新尚未完成，请完成或重试更新后启动。";

// "未找到任务 {id}。"
std::string task_missing_text(std::string_view task_id);

// "delivery-82-{unix ms}-{counter}" with the counter raised first (0 ms before 1970).
Result<std::string> next_task_id(GameDeliveryState& state);
// The same with the prefix "delivery-recovered-82-", from the same counter.
Result<std::string> next_recovered_task_id(GameDeliveryState& state);
// Whether the id is one of next_recovered_task_id's.
bool is_recovered_task_id(std::string_view task_id);

// A copy of the task's entry (the same cancel flag object).
Result<DeliveryTaskContext> task_context(GameDeliveryState& state, std::string_view task_id);

// "任务已暂停或取消。" when the flag is set.
std::optional<std::string> cancelled_error(const CancelFlag& flag);

// The file's size, or the system's error text.
Result<std::uint64_t> file_len(const std::filesystem::path& path);
// The known size, else the file's size; none when the file cannot be read.
std::optional<std::uint64_t> known_or_file_size(std::optional<std::uint64_t> known, const std::filesystem::path& path);

// Files below the folder, links neither counted nor followed, saturating at
// 4294967295; 0 when the folder cannot be inspected. Error: the system's text
// of a listing or entry that cannot be read.
Result<std::uint32_t> count_installed_files(const std::filesystem::path& folder);

// The first restored task ("delivery-recovered-82-…") that is still active and
// whose target_version equals the name (both absent counts as equal).
Result<std::optional<DeliveryTask>> find_restored_task(GameDeliveryState& state,
                                                      const std::optional<std::string>& package_name);

// The folder as UTF-8 text, damaged parts replaced.
std::string folder_text(const std::filesystem::path& folder);

// The status operations, one per stage of a run (delivery_flow.md lists the
// fields each sets); each publishes its snapshot (event named beside it).
// With `owner` (the cancel flag of the run that writes), nothing is written
// unless the entry still carries that flag and it is unset; the operation then
// gives "任务已暂停或取消。", so a pause or cancel is never overwritten.
// delivery:task_state_changed
Status mark_task_preparing(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                           const CancelFlag& owner = {});
// delivery:task_progress
Status mark_task_resolving(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                const CancelFlag& owner = {});
// delivery:task_state_changed
Status mark_task_downloading(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                             const std::filesystem::path& partial_path, std::optional<std::uint64_t> expected,
                             std::string_view package_name, const std::filesystem::path& install_dir,
                const CancelFlag& owner = {});
// delivery:task_progress
Status mark_download_complete(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                              std::uint64_t downloaded, std::optional<std::uint64_t> expected,
                const CancelFlag& owner = {});
// delivery:task_state_changed
Status mark_task_verifying(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                           const std::filesystem::path& package_path, std::optional<std::uint64_t> expected,
                const CancelFlag& owner = {});
// delivery:task_state_changed
Status mark_task_install(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                const CancelFlag& owner = {});
// delivery:task_progress
Status mark_extraction_complete(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                                std::optional<std::uint64_t> package_size, std::uint32_t file_count,
                                const std::filesystem::path& install_dir,
                const CancelFlag& owner = {});
// delivery:task_state_changed
Status mark_task_updating(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                          const CancelFlag& owner = {});
// delivery:task_state_changed
Status mark_task_completed(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                           const CancelFlag& owner = {});

// Notes that the package is unpacked and recorded: from now on only the
// forced update is owed. Publishes nothing.
Status mark_post_install_pending(GameDeliveryState& state, std::string_view task_id);

// Fails the task with the 5101 error unless it is paused or cancelled; the
// snapshot after the change (also when nothing changed), none when missing.
// Publishes nothing.
Result<std::optional<DeliveryTask>> fail_task(GameDeliveryState& state, std::string_view task_id,
                                              std::string_view error_text);
// Queues the task again as automatic retry `attempt`; publishes nothing.
// With `owner`, nothing changes (none) unless the entry carries that flag unset.
Result<std::optional<DeliveryTask>> requeue_task_for_retry(GameDeliveryState& state, std::string_view task_id,
                                                           std::uint32_t attempt, const CancelFlag& owner = {});

// The error a failed task carries: 5101 DELIVERY_ARDENT_HERO_INSTALL_FAILED.
ErrorDetail delivery_install_error(std::string_view message);

// Edits the task under the lock and publishes the snapshot with `event`; with
// `owner`, only while the entry carries that flag unset (see above).
// Errors: the lock text, the task-missing text, "任务已暂停或取消。".
Status update_and_publish(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                          const EventDeclaration<DeliveryTask>& event,
                          const std::function<void(DeliveryTaskEntry&)>& edit,
                          const CancelFlag& owner = {});

// Whether a run holding `owner` may still write the entry: no owner, or the
// entry's own flag, unset.
bool run_owns_entry(const DeliveryTaskEntry& entry, const CancelFlag& owner);

// Logs the change (progress at most once per whole percent and task) and
// sends the event with the snapshot to the windows its declaration names.
// Never takes the state lock.
void publish_task_state(EventSink& sink, const EventDeclaration<DeliveryTask>& event, const DeliveryTask& task);

// Refuses with "完整包安装后的游戏自更新尚未完成，请完成或重试更新后启动。" while a task
// of the game still owes its post-install update and is queued or installing.
Status check_post_install_update_done(GameDeliveryState& state, std::string_view game_id);

#ifdef VORNW_TESTING
// Marks the progress-log marks' lock broken (true) or sound again (false).
void set_progress_marks_broken_for_testing(bool broken);
#endif

}  // namespace vornw::shell
