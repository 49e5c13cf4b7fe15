/*
 * Turns the front end's create, list, stop and restart requests into edits of the shared task
 * table, and carries each queued task on a detached worker thread. Create and restart keep one
 * order: change the entry under the state lock, publish a snapshot taken there, then start the
 * worker. Requests and workers meet in the entry: its cancel flag tells a run to end, its run slot
 * keeps two runs of one task apart, and its status records the outcome. Events, log lines and
 * thread starts come after the lock is released, so they work on copies.
 */
#include "shell/game_delivery/delivery_commands.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif
#include "shell/file_logger/file_logger.h"
#include "shell/game_delivery/delivery_pipeline.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/record.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Level = DiagnosticLogLevel;

namespace {

// Counts the retries after the first run, so a task whose runs keep failing is run 1 + 4 = 5
// times.
constexpr std::uint32_t kMaxRetry = 4;
// Matched as a prefix, byte for byte: "legacy-redownload-after-clear" counts as a redownload,
// "Legacy-Redownload" does not.
constexpr std::string_view kRedownloadPolicy = "legacy-redownload";

#ifdef VORNW_TESTING
// Shared by the whole test process, so a run set by one test stays in place until it is cleared.
TestSeam<DeliveryRun> delivery_run_seam;
#endif

RunStatus run_once(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                   const CancelFlag& flag) {
#ifdef VORNW_TESTING
  if (auto run = delivery_run_seam.get(); run && *run) return (*run)(services, state, task_id, flag);
#endif
  return run_delivery_task(services, state, task_id, flag);
}

// Installing is left out: a create does not hand back a task at that stage, and
// cancel_active_delivery_tasks has to name it separately.
bool is_active_download(DeliveryTaskStatus status) {
  return status == DeliveryTaskStatus::Queued || status == DeliveryTaskStatus::Preparing ||
         status == DeliveryTaskStatus::Downloading;
}

// Under the lock: the game's task that a new create should hand back.
DeliveryTaskEntry* find_reusable_task(GameDeliveryData& data, std::string_view game_id, bool redownload) {
  // The first match in the map's order wins; active and recovered tasks are not ranked against
  // each other.
  for (auto& [id, entry] : data.tasks) {
    if (entry.task.game_id != game_id) continue;
    if (is_active_download(entry.task.status)) return &entry;
    // A recovered paused task is handed back as it is, still paused and with no worker started. A
    // paused task with an ordinary id does not match, so a create makes a new one beside it.
    if (!redownload && entry.task.status == DeliveryTaskStatus::Paused && is_recovered_task_id(id)) {
      return &entry;
    }
  }
  return nullptr;
}

Status insert_task(GameDeliveryState& state, const std::string& key, DeliveryTaskEntry entry) {
  // Key and entry go in under one lock hold, so no other holder of the lock can find the key
  // without its task.
  return state.with_data([&](GameDeliveryData& data) {
    // Copied out first, because the entry that owns this text is moved from two statements later.
    const std::string id = entry.task.task_id;
    data.idempotency_keys[key] = id;
    data.tasks.insert_or_assign(id, std::move(entry));
  });
}

bool text_less(const std::string& a, const std::string& b) {
  // Bytes are compared unsigned; where char is signed, the bytes of non-ASCII text would otherwise
  // sort before ASCII. The order is textual, not numeric: "-10" comes before "-9", since '1' is
  // less than '9'.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

bool passes(const DeliveryTask& task, const std::optional<ListTasksRequest>& filter) {
  if (!filter) return true;
  if (filter->game_id && *filter->game_id != task.game_id) return false;
  // An empty status list limits nothing, the same as an absent one.
  if (filter->statuses && !filter->statuses->empty() &&
      std::find(filter->statuses->begin(), filter->statuses->end(), task.status) == filter->statuses->end()) {
    return false;
  }
  return true;
}

// Waits `units` back-off units in one-unit slices; false when the flag was set.
bool back_off(const DeliverySettings& settings, const CancelFlag& flag, std::uint64_t units) {
  const auto unit = settings.retry_backoff_unit;
  // The flag is read before each slice, so a stop is noticed after at most one unit: set during
  // the third of 8 slices, it ends the wait before the fourth. A flag set during the last slice
  // still gives true, and the next run receives that same flag.
  for (std::uint64_t i = 0; i < units; ++i) {
    if (flag->load()) return false;
    std::this_thread::sleep_for(unit);
  }
  return true;
}

void publish_if(EventSink& sink, const EventDeclaration<DeliveryTask>& event,
                const Result<std::optional<DeliveryTask>>& task) {
  // A failed state edit and an edit that returned no task both publish nothing.
  if (task && *task) publish_task_state(sink, event, **task);
}

}  // namespace

DeliveryTask new_download_task(std::string id, std::string game_id, DeliveryTaskType type, DeliveryTaskStatus status,
                               const fs::path& install_dir, std::string target_version) {
  // Fields not set here, such as the total file count, keep the record's defaults.
  DeliveryTask t;
  t.task_id = std::move(id);
  t.game_id = std::move(game_id);
  t.task_type = type;
  t.status = status;
  t.progress_rate = 0.0;
  t.downloaded_bytes = 0;
  t.worker_segments = 1;
  t.resumable = true;
  t.pipeline_stage = DeliveryPipelineStage::Download;
  t.verify_state = DeliveryVerifyState::Pending;
  t.verified_file_count = 0;
  t.install_path = folder_text(install_dir);
  t.target_version = std::move(target_version);
  t.package_kind = DeliveryPackageKind::Full;
  t.retry_count = 0;
  return t;
}

std::optional<fs::path> locate_installed_client(const LegacyPathSettings& settings, const fs::path& install_dir) {
  // The order of this list is the order of preference, so the requested folder wins over the
  // recorded or guessed ones.
  std::vector<fs::path> candidates{install_dir};
  // A failed lookup and a missing record both just leave this candidate out.
  if (auto recorded = legacy_db_install_path(); recorded && *recorded) candidates.emplace_back(**recorded);
  if (auto program = platform::program_dir()) {
    fs::path parent = program->parent_path();
    // The parent is empty for a single relative name and equals the path itself at a root; in both
    // cases the search uses the program folder instead.
    if (parent.empty() || parent == *program) parent = *program;
    candidates.push_back(join_game_folder(parent));
    candidates.push_back(parent / "Ardent英雄");
  }
  candidates.push_back(join_game_folder(launcher_settings_dirs(settings).install_dir));
  for (const auto& candidate : candidates) {
    // The stripped form is both checked and returned, so the path stored in the task carries no
    // trailing separator.
    const fs::path folder = strip_trailing_separators(candidate.string());
    if (!folder.empty() && is_legacy_install_dir(folder)) return folder;
  }
  return std::nullopt;
}

DeliveryTask installed_client_task(std::string id, std::string game_id, DeliveryTaskType type,
                                   const fs::path& client_dir) {
  DeliveryTask t;
  t.task_id = std::move(id);
  t.game_id = std::move(game_id);
  t.task_type = type;
  t.status = DeliveryTaskStatus::Completed;
  t.progress_rate = 100.0;
  t.worker_segments = 1;
  t.resumable = true;
  t.pipeline_stage = DeliveryPipelineStage::Install;
  t.verify_state = DeliveryVerifyState::Passed;
  t.package_kind = DeliveryPackageKind::Full;
  // If the files cannot be counted, both counts keep their defaults and the task is still reported
  // as completed.
  if (auto count = count_installed_files(client_dir)) {
    t.verified_file_count = *count;
    t.total_file_count = *count;
  }
  t.install_path = folder_text(client_dir);
  // A fixed word in place of a version, since no version is read from the client here.
  t.target_version = "installed";
  t.retry_count = 0;
  return t;
}

Result<DeliveryTask> delivery_task_create(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                                          const DeliveryTaskCreateRequest& request) {
  // Checked before the key is looked up, so a refused request leaves no key behind.
  if (request.game_id != kServedGameId) return fail("暂不支持真实下载游戏 " + request.game_id);
  const LegacyPathSettings& paths = *services.paths;
  const fs::path install_dir = delivery_install_dir(paths, request.install_path);
  const fs::path download_dir = delivery_download_dir(paths, request.download_path);
  const bool redownload = request.source_policy && request.source_policy->starts_with(kRedownloadPolicy);
  const std::string& key = request.idempotency_key;

  // The key already names a task: that task as it is now, nothing else.
  auto remembered = state->with_data([&](GameDeliveryData& data) -> std::optional<DeliveryTask> {
    auto id = data.idempotency_keys.find(key);
    if (id == data.idempotency_keys.end()) return std::nullopt;
    auto task = data.tasks.find(id->second);
    // A key whose task has left the table counts as unknown and is bound again further down.
    if (task == data.tasks.end()) return std::nullopt;
    return task->second.task;
  });
  // Two layers: the outer result fails with the state lock, the inner optional is empty when no
  // task was found.
  if (!remembered) return fail(remembered.error());
  if (*remembered) return std::move(**remembered);

  // The game's active download serves this request too.
  auto reused = state->with_data([&](GameDeliveryData& data) -> std::optional<DeliveryTask> {
    auto* entry = find_reusable_task(data, request.game_id, redownload);
    if (!entry) return std::nullopt;
    // Binding the new key too means a repeat of this request is answered by the lookup above,
    // without a second reuse line in the log.
    data.idempotency_keys[key] = entry->task.task_id;
    return entry->task;
  });
  if (!reused) return fail(reused.error());
  if (*reused) {
    write_log(Level::Info, "delivery.task.create", "已有进行中的下载任务,复用以避免并发下载写坏同一安装包。",
              Json{{"game_id", request.game_id}, {"reused_task_id", (*reused)->task_id}, {"idempotency_key", key}});
    return std::move(**reused);
  }

  // Stays empty for a redownload, which sends the request to the queued branch even when a client
  // is installed.
  std::optional<fs::path> client_dir;
  if (redownload) {
    write_log(Level::Info, "delivery.task.create", "重新下载：跳过已安装检测，强制创建下载任务。",
              Json{{"game_id", request.game_id},
                   {"idempotency_key", key},
                   {"install_path", folder_text(install_dir)},
                   {"download_dir", folder_text(download_dir)},
                   {"source_policy", *request.source_policy}});
  } else {
    // Searches the folders without holding the state lock, so other requests are not kept waiting
    // meanwhile.
    client_dir = locate_installed_client(paths, install_dir);
  }

  // Drawn after both early answers, so a request served by an existing task uses up no id.
  auto id = next_task_id(*state);
  if (!id) return fail(id.error());
  DeliveryTaskEntry entry;
  entry.download_dir = download_dir;
  entry.source_policy = request.source_policy;
  // Nothing is left to fetch, so this branch starts no worker. The entry takes the folder where
  // the client was found, which may differ from the one requested.
  if (client_dir) {
    entry.task = installed_client_task(*id, request.game_id, request.task_type, *client_dir);
    entry.install_dir = *client_dir;
    DeliveryTask snapshot = entry.task;
    if (auto inserted = insert_task(*state, key, std::move(entry)); !inserted) return fail(inserted.error());
    publish_task_state(*services.events, events::delivery_task_state_changed, snapshot);
    return snapshot;
  }

  entry.task = new_download_task(*id, request.game_id, request.task_type, DeliveryTaskStatus::Queued, install_dir,
                                 std::string(kDefaultTargetVersion));
  entry.install_dir = install_dir;
  DeliveryTask snapshot = entry.task;
  // Copied before the entry is moved away. It refers to the same flag as the entry, which is how
  // stop_task reaches the worker.
  CancelFlag flag = entry.cancel_flag;
  if (auto inserted = insert_task(*state, key, std::move(entry)); !inserted) return fail(inserted.error());
  publish_task_state(*services.events, events::delivery_task_state_changed, snapshot);
  // Comes last: the worker looks the task up by id, so the entry must already be in the table, and
  // the queued event should go out ahead of the worker's own.
  spawn_delivery_worker(services, state, *id, std::move(flag));
  return snapshot;
}

Result<std::vector<DeliveryTask>> delivery_task_list(GameDeliveryState& state,
                                                     const std::optional<ListTasksRequest>& request) {
  auto tasks = state.with_data([&](GameDeliveryData& data) {
    std::vector<DeliveryTask> out;
    for (const auto& [id, entry] : data.tasks) {
      if (passes(entry.task, request)) out.push_back(entry.task);
    }
    // The arguments are swapped to get descending order.
    std::stable_sort(out.begin(), out.end(),
                     [](const DeliveryTask& a, const DeliveryTask& b) { return text_less(b.task_id, a.task_id); });
    return out;
  });
  if (!tasks) return fail(tasks.error());
  return std::move(*tasks);
}

Result<DeliveryTaskActionResult> stop_task(const DeliveryServices& services, GameDeliveryState& state,
                                           std::string_view task_id, DeliveryTaskStatus target) {
  // Carries the decision out of the lambda, so that error texts and the event are made after the
  // lock is released.
  enum class Outcome { Stopped, Missing, Updating };
  DeliveryTask snapshot;
  auto outcome = state.with_data([&](GameDeliveryData& data) {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end()) return Outcome::Missing;
    auto& entry = it->second;
    // Both conditions count: a task with the update still pending but, say, queued or failed can
    // be stopped.
    if (entry.post_install_pending && entry.task.status == DeliveryTaskStatus::Installing) return Outcome::Updating;
    // Flag and status change in one lock hold, so no holder of the lock sees a stopped task with a
    // clear flag. The old status is not checked, so a completed task can be paused as well.
    entry.cancel_flag->store(true);
    entry.task.status = target;
    entry.task.speed_bytes_per_sec.reset();
    entry.task.error.reset();
    snapshot = entry.task;
    return Outcome::Stopped;
  });
  if (!outcome) return fail(outcome.error());
  if (*outcome == Outcome::Missing) return fail(task_missing_text(task_id));
  if (*outcome == Outcome::Updating) return fail("游戏自更新正在写入文件，请等待完成后再操作。");
  publish_task_state(*services.events, events::delivery_task_state_changed, snapshot);
  return DeliveryTaskActionResult{std::string(task_id), true, target};
}

Result<DeliveryTaskActionResult> restart_task(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                                              std::string_view task_id, bool count_retry) {
  // A fresh flag, never the old one cleared: the previous worker may still hold that one, and
  // clearing it would let the stopped run carry on.
  CancelFlag flag = new_cancel_flag();
  bool found = false;
  bool accepted = false;
  DeliveryTask snapshot;
  auto edited = state->with_data([&](GameDeliveryData& data) {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end()) return;
    found = true;
    auto& entry = it->second;
    auto& t = entry.task;
    // Taken before the check so that a refusal can answer with the task's present status.
    snapshot = t;
    if (t.status != DeliveryTaskStatus::Paused && t.status != DeliveryTaskStatus::Failed &&
        t.status != DeliveryTaskStatus::Cancelled) {
      return;
    }
    accepted = true;
    entry.cancel_flag = flag;
    t.status = DeliveryTaskStatus::Queued;
    // A task that still awaits its post-install update goes back to that stage instead of the
    // download.
    t.pipeline_stage = entry.post_install_pending ? DeliveryPipelineStage::Update : DeliveryPipelineStage::Download;
    t.verify_state = DeliveryVerifyState::Pending;
    t.error.reset();
    t.speed_bytes_per_sec.reset();
    // A resume leaves the count as it was.
    if (count_retry) ++t.retry_count;
    snapshot = t;
  });
  if (!edited) return fail(edited.error());
  if (!found) return fail(task_missing_text(task_id));
  if (!accepted) return DeliveryTaskActionResult{std::string(task_id), false, snapshot.status};
  publish_task_state(*services.events, events::delivery_task_state_changed, snapshot);
  spawn_delivery_worker(services, state, std::string(task_id), std::move(flag));
  return DeliveryTaskActionResult{std::string(task_id), true, DeliveryTaskStatus::Queued};
}

void spawn_delivery_worker(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                           std::string task_id, CancelFlag cancel_flag) {
  try {
    // The thread captures copies, because it is detached and may outlive the caller's references;
    // the shared pointer keeps the task table alive until the worker ends.
    std::thread([services, state, task_id = std::move(task_id), cancel_flag = std::move(cancel_flag)] {
      delivery_worker_thread(services, state, task_id, cancel_flag);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the task fails with the system's text rather than waiting queued for ever.
    auto failed = fail_task(*state, task_id, fmt::format("启动下载任务线程失败: {}", e.what()));
    if (failed && *failed && (*failed)->status == DeliveryTaskStatus::Failed) {
      publish_task_state(*services.events, events::delivery_task_failed, **failed);
    }
  }
}

void delivery_worker_thread(const DeliveryServices& services, const std::shared_ptr<GameDeliveryState>& state,
                            const std::string& task_id, const CancelFlag& cancel_flag) {
  // One run of a task at a time: wait until the previous worker has let go.
  std::shared_ptr<std::mutex> slot;
  if (auto context = task_context(*state, task_id)) slot = context->run_slot;
  // Declared after `slot`, so it is destroyed first and unlocks the mutex while the pointer still
  // keeps it alive.
  std::unique_lock<std::mutex> held;
  // Held across all retries and their waits, until this worker returns. Without a context there is
  // no slot, and the worker goes on without one.
  if (slot) held = std::unique_lock(*slot);

  std::uint32_t attempt = 0;
  for (;;) {
    auto ran = run_once(services, *state, task_id, cancel_flag);
    if (ran) return;
    const std::string reason = ran.error().text;
    // A stop can surface as a Cancelled failure or as any other error with the flag set. The call
    // that stopped the task writes its status, so the worker leaves without failing or publishing
    // anything.
    if (ran.error().kind == FailureKind::Cancelled || cancel_flag->load()) return;
    bool pending = false;
    // Read after the run, because the run itself may have reached the post-install step.
    if (auto context = task_context(*state, task_id)) pending = context->post_install_pending;
    // `attempt` counts the retries already made: failures at 0 to 3 lead to another run, the one
    // at 4 ends the task.
    if (attempt >= kMaxRetry || pending || ran.error().kind == FailureKind::Final) {
      auto failed = fail_task(*state, task_id, reason);
      // Tests the status that came back, so a task that did not end up failed sends no failed
      // event.
      if (failed && *failed && (*failed)->status == DeliveryTaskStatus::Failed) {
        publish_task_state(*services.events, events::delivery_task_failed, **failed);
      }
      return;
    }
    ++attempt;
    // Attempts 1, 2, 3 and 4 give 2, 4, 8 and 16 units, 30 in all.
    const std::uint64_t backoff = std::uint64_t{1} << attempt;
    write_log(Level::Warning, "delivery.task.retry", "下载中断,准备自动重试(断点续传)。",
              Json{{"task_id", task_id},
                   {"attempt", attempt},
                   {"max_retry", kMaxRetry},
                   {"backoff_secs", backoff},
                   {"reason", reason}});
    // Published before the wait, so the task shows as queued while it backs off.
    publish_if(*services.events, events::delivery_task_state_changed,
               requeue_task_for_retry(*state, task_id, attempt, cancel_flag));
    if (!back_off(*services.settings, cancel_flag, backoff)) return;
  }
}

Result<std::size_t> cancel_active_delivery_tasks(const DeliveryServices& services, GameDeliveryState& state,
                                                 std::string_view game_id, std::string_view reason) {
  auto cancelled = state.with_data([&](GameDeliveryData& data) {
    std::vector<DeliveryTask> copies;
    for (auto& [id, entry] : data.tasks) {
      auto& t = entry.task;
      if (t.game_id != game_id || t.task_type != DeliveryTaskType::Download) continue;
      // The same rule as in stop_task, but here the task is passed over instead of refusing the
      // whole call.
      if (entry.post_install_pending && t.status == DeliveryTaskStatus::Installing) continue;
      if (!is_active_download(t.status) && t.status != DeliveryTaskStatus::Paused &&
          t.status != DeliveryTaskStatus::Installing) {
        continue;
      }
      entry.cancel_flag->store(true);
      t.status = DeliveryTaskStatus::Cancelled;
      t.speed_bytes_per_sec.reset();
      t.error.reset();
      // Copied after the edit, so the events below carry the cancelled status.
      copies.push_back(t);
    }
    return copies;
  });
  if (!cancelled) return fail(cancelled.error());
  // Nothing to cancel is a success with 0, without a log line or an event.
  if (cancelled->empty()) return std::size_t{0};
  Json ids = Json::array();
  for (const auto& t : *cancelled) ids.push_back(t.task_id);
  write_log(Level::Info, "delivery.task.cancel_active", "已取消进行中的游戏下载任务。",
            Json{{"game_id", std::string(game_id)}, {"reason", std::string(reason)}, {"task_ids", ids}});
  for (const auto& t : *cancelled) publish_task_state(*services.events, events::delivery_task_state_changed, t);
  return cancelled->size();
}

#ifdef VORNW_TESTING
void set_delivery_run_for_testing(DeliveryRun run) { delivery_run_seam.set_for_testing(std::move(run)); }
#endif

}  // namespace vornw::shell
