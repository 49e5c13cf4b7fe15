/*
 * Keeps the stored record of each delivery task in step with the work done on it, and tells the
 * log and the event sink about the changes. The steps that take a sink go through
 * update_and_publish, which edits the entry inside with_data, copies the task and publishes the
 * copy afterwards. A run passes its cancel flag as owner, so a run that was stopped or replaced
 * can no longer change the task. Progress climbs through the marks 2, 4, 84, 86, 92, 99 and 100.
 * fail_task and requeue_task_for_retry change the state but publish nothing; they return the task
 * instead.
 */
#include "shell/game_delivery/delivery_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/breakable_lock.h"
#include "base/clock.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/records/record.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned number.
std::uint64_t unix_millis_now() {
  const auto since = now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A task id is the prefix, the game id, "-", unix milliseconds, "-", the counter.
constexpr std::string_view kTaskIdPrefix = "delivery-";
constexpr std::string_view kRecoveredTaskIdPrefix = "delivery-recovered-";

// The counter is raised and read inside one with_data call and is shared by both prefixes, so two
// ids made in the same millisecond still differ: with the counter at 6, the next id ends in "-7".
Result<std::string> make_task_id(GameDeliveryState& state, std::string_view prefix) {
  return state.with_data([&](GameDeliveryData& data) {
    ++data.task_counter;
    return fmt::format("{}{}-{}-{}", prefix, kServedGameId, unix_millis_now(), data.task_counter);
  });
}

// The last whole percent logged per task, for delivery:task_progress.
struct ProgressMarks {
  BreakableLock lock{"进度日志标记锁已损坏。"};
  // Keyed by task id; -1 stands for a rate that was not finite.
  std::unordered_map<std::string, std::int64_t> marks;
};

// Allocated once and never freed, so a thread that still publishes while static objects are
// destroyed at exit finds it intact.
ProgressMarks& progress_marks() {
  static ProgressMarks* marks = new ProgressMarks();
  return *marks;
}

bool is_terminal(DeliveryTaskStatus status) {
  return status == DeliveryTaskStatus::Completed || status == DeliveryTaskStatus::Failed ||
         status == DeliveryTaskStatus::Cancelled;
}

// Whether a progress line is due: the whole percent differs from the mark.
bool progress_line_due(const DeliveryTask& task) {
  // Rounding down gives one line per whole percent: 41.2 logs as 41, 41.9 stays silent, 42.0 logs
  // again. Non-finite rates share the mark -1, because converting them to an integer is undefined.
  std::int64_t percent = -1;
  if (std::isfinite(task.progress_rate)) {
    percent = static_cast<std::int64_t>(std::floor(std::clamp(task.progress_rate, 0.0, 100.0)));
  }
  auto& marks = progress_marks();
  auto due = marks.lock.run([&] {
    auto [it, added] = marks.marks.try_emplace(task.task_id, percent);
    if (!added && it->second == percent) return false;
    it->second = percent;
    return true;
  });
  // If the lock is broken the line is skipped; the event itself still goes out.
  return due.value_or(false);
}

// Called once a task has ended, so that the map does not keep an entry for every past task.
void drop_progress_mark(const std::string& task_id) {
  auto& marks = progress_marks();
  (void)marks.lock.run([&] { marks.marks.erase(task_id); });
}

// Counts recursively whatever is neither a directory nor a symbolic link. The first error anywhere
// below ends the whole count, so a partial number is never returned. Each level keeps its
// directory open during the recursion and closes it on every way out.
Result<std::uint32_t> count_below(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(sys_error_text(errno));
  std::uint64_t count = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      // Saved first, because closedir may overwrite errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(sys_error_text(err));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are looked at, not followed: a link to a parent folder would otherwise send the
    // recursion round in a loop.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::closedir(dir);
      return fail(sys_error_text(err));
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      auto inner = count_below(folder / entry->d_name);
      if (!inner) {
        ::closedir(dir);
        return fail(inner.error());
      }
      count += *inner;
    } else {
      ++count;
    }
    // The count stops at the 32-bit maximum. Clamping on each pass keeps the 64-bit sum from
    // overflowing and makes the final cast lossless.
    count = std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max());
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace

std::string task_missing_text(std::string_view task_id) { return fmt::format("未找到任务 {}。", task_id); }

Result<std::string> next_task_id(GameDeliveryState& state) { return make_task_id(state, kTaskIdPrefix); }

Result<std::string> next_recovered_task_id(GameDeliveryState& state) {
  return make_task_id(state, kRecoveredTaskIdPrefix);
}

// The longer prefix is needed because recovered ids also begin with the ordinary one. The game id
// is part of the test, so a recovered id of another game does not match.
bool is_recovered_task_id(std::string_view task_id) {
  return task_id.starts_with(fmt::format("{}{}-", kRecoveredTaskIdPrefix, kServedGameId));
}

// Hands out a copy taken inside with_data, so later changes to the stored task do not show in it.
// The outer result carries a failed access to the state, the inner optional an unknown id.
Result<DeliveryTaskContext> task_context(GameDeliveryState& state, std::string_view task_id) {
  auto found = state.with_data([&](GameDeliveryData& data) -> std::optional<DeliveryTaskContext> {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end()) return std::nullopt;
    return it->second;
  });
  if (!found) return fail(found.error());
  if (!*found) return fail(task_missing_text(task_id));
  return std::move(**found);
}

// A null flag counts as not cancelled.
std::optional<std::string> cancelled_error(const CancelFlag& flag) {
  if (flag && flag->load()) return std::string(kTaskCancelledText);
  return std::nullopt;
}

// Follows symbolic links, unlike the file count; a missing file is an error, not a length of 0.
Result<std::uint64_t> file_len(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sys_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// A known size is used without touching the disk, even if the file differs; a failed lookup
// becomes "unknown" rather than an error.
std::optional<std::uint64_t> known_or_file_size(std::optional<std::uint64_t> known, const fs::path& path) {
  if (known) return known;
  auto size = file_len(path);
  if (!size) return std::nullopt;
  return *size;
}

// A folder that cannot be looked up, or that is itself a link, counts as 0 files. A plain file in
// its place passes both checks and fails when it is opened as a directory.
Result<std::uint32_t> count_installed_files(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return 0u;
  if (S_ISLNK(st.st_mode)) return 0u;
  return count_below(folder);
}

// Finds a recovered task that is still alive, so the same package need not be restored twice.
// Tasks that completed, failed or were cancelled are passed over and do not stand in the way of a
// new recovery.
Result<std::optional<DeliveryTask>> find_restored_task(GameDeliveryState& state,
                                                      const std::optional<std::string>& package_name) {
  return state.with_data([&](GameDeliveryData& data) -> std::optional<DeliveryTask> {
    for (const auto& [id, entry] : data.tasks) {
      if (!is_recovered_task_id(id)) continue;
      switch (entry.task.status) {
        case DeliveryTaskStatus::Queued:
        case DeliveryTaskStatus::Preparing:
        case DeliveryTaskStatus::Downloading:
        case DeliveryTaskStatus::Paused:
        case DeliveryTaskStatus::Installing:
          break;
        default:
          continue;
      }
      // Two absent versions compare equal, so a call without a package name finds a task without a
      // version.
      if (entry.task.target_version == package_name) return entry.task;
    }
    return std::nullopt;
  });
}

// File names on disk may hold bytes that are not valid UTF-8, while this text ends up in task
// fields that are turned into JSON.
std::string folder_text(const fs::path& folder) { return sanitize_utf8(folder.string()); }

// Every failure gets the same code and is marked retryable; only the message tells them apart.
ErrorDetail delivery_install_error(std::string_view message) {
  ErrorDetail error;
  error.code = 5101;
  error.name = "DELIVERY_ARDENT_HERO_INSTALL_FAILED";
  error.message = std::string(message);
  error.retryable = true;
  error.details = nlohmann::json{{"game_id", std::string(kServedGameId)},
                                 {"game_name", std::string(kDeliveryGameName)}};
  return error;
}

// A null owner skips the check. Otherwise the entry must still hold this very flag, which fails
// once another run has put its own there, and the flag must not be raised.
bool run_owns_entry(const DeliveryTaskEntry& entry, const CancelFlag& owner) {
  if (!owner) return true;
  return entry.cancel_flag == owner && !owner->load();
}

Status update_and_publish(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                          const EventDeclaration<DeliveryTask>& event,
                          const std::function<void(DeliveryTaskEntry&)>& edit,
                          const CancelFlag& owner) {
  // A missing task and a disowned one both come back as an empty snapshot; this tells them apart,
  // so the disowned run gets the cancelled text and not "not found".
  bool disowned = false;
  auto snapshot = state.with_data([&](GameDeliveryData& data) -> std::optional<DeliveryTask> {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end()) return std::nullopt;
    if (!run_owns_entry(it->second, owner)) {
      disowned = true;
      return std::nullopt;
    }
    // Runs inside with_data, together with the ownership check, so no other run can take over
    // between the check and the edit. An edit should therefore stay short and not call back into
    // the state.
    edit(it->second);
    return it->second.task;
  });
  if (!snapshot) return fail(snapshot.error());
  if (disowned) return fail(std::string(kTaskCancelledText));
  if (!*snapshot) return fail(task_missing_text(task_id));
  // Runs on the copy after with_data has returned, so writing the log and calling the sink do not
  // hold up other users of the state.
  publish_task_state(sink, event, **snapshot);
  return {};
}

Status mark_task_preparing(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                           const CancelFlag& owner) {
  return update_and_publish(sink, state, task_id, events::delivery_task_state_changed, [](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Preparing;
    t.pipeline_stage = DeliveryPipelineStage::Download;
    t.verify_state = DeliveryVerifyState::Pending;
    t.error.reset();
    t.speed_bytes_per_sec.reset();
  }, owner);
}

Status mark_task_resolving(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                const CancelFlag& owner) {
  return update_and_publish(sink, state, task_id, events::delivery_task_progress, [](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    // Raises the rate but never lowers it: a task resumed at 40 stays at 40, a new one at 0 moves
    // to 2.
    t.progress_rate = std::max(t.progress_rate, 2.0);
    t.pipeline_stage = DeliveryPipelineStage::Download;
    t.verify_state = DeliveryVerifyState::Pending;
  }, owner);
}

Status mark_task_downloading(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                             const fs::path& partial_path, std::optional<std::uint64_t> expected,
                             std::string_view package_name, const fs::path& install_dir,
                const CancelFlag& owner) {
  // Read before entering the state, to keep disk access out of it. No partial file yet means 0
  // bytes.
  const std::uint64_t on_disk = file_len(partial_path).value_or(0);
  return update_and_publish(sink, state, task_id, events::delivery_task_state_changed, [&](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Downloading;
    t.progress_rate = std::max(t.progress_rate, 4.0);
    t.downloaded_bytes = on_disk;
    t.total_bytes = expected;
    t.pipeline_stage = DeliveryPipelineStage::Download;
    t.verify_state = DeliveryVerifyState::Pending;
    t.target_version = std::string(package_name);
    t.package_kind = DeliveryPackageKind::Full;
    t.install_path = folder_text(install_dir);
    t.resumable = true;
    t.worker_segments = 1;
  }, owner);
}

Status mark_download_complete(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                              std::uint64_t downloaded, std::optional<std::uint64_t> expected,
                const CancelFlag& owner) {
  return update_and_publish(sink, state, task_id, events::delivery_task_progress, [&](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    // Set outright, not as a lower limit, so the rate lands on 84 whatever the download reported
    // last.
    t.progress_rate = 84.0;
    t.downloaded_bytes = downloaded;
    // If the server gave no size, the bytes received become the total and the two figures agree.
    t.total_bytes = expected.value_or(downloaded);
    t.speed_bytes_per_sec.reset();
  }, owner);
}

Status mark_task_verifying(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                           const fs::path& package_path, std::optional<std::uint64_t> expected,
                const CancelFlag& owner) {
  // Stays empty if the package cannot be read, where the download step would show 0; the total
  // falls back to this size when none was expected.
  std::optional<std::uint64_t> on_disk;
  if (auto size = file_len(package_path)) on_disk = *size;
  return update_and_publish(sink, state, task_id, events::delivery_task_state_changed, [&](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Installing;
    t.pipeline_stage = DeliveryPipelineStage::Verify;
    t.verify_state = DeliveryVerifyState::Verifying;
    t.progress_rate = std::max(t.progress_rate, 86.0);
    t.downloaded_bytes = on_disk;
    t.total_bytes = expected ? expected : on_disk;
    t.speed_bytes_per_sec.reset();
  }, owner);
}

// Records the verification as passed, so it may be called only after the check has succeeded.
Status mark_task_install(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                const CancelFlag& owner) {
  return update_and_publish(sink, state, task_id, events::delivery_task_state_changed, [](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Installing;
    t.pipeline_stage = DeliveryPipelineStage::Install;
    t.verify_state = DeliveryVerifyState::Passed;
    t.progress_rate = std::max(t.progress_rate, 92.0);
  }, owner);
}

// Leaves status and rate alone and goes out as a progress event, so it adds a log line only if the
// whole percent differs from the last one logged.
Status mark_extraction_complete(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                                std::optional<std::uint64_t> package_size, std::uint32_t file_count,
                                const fs::path& install_dir,
                const CancelFlag& owner) {
  return update_and_publish(sink, state, task_id, events::delivery_task_progress, [&](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.downloaded_bytes = package_size;
    t.total_bytes = package_size;
    t.speed_bytes_per_sec.reset();
    t.verify_state = DeliveryVerifyState::Passed;
    t.pipeline_stage = DeliveryPipelineStage::Install;
    t.verified_file_count = file_count;
    t.total_file_count = file_count;
    t.install_path = folder_text(install_dir);
    t.error.reset();
  }, owner);
}

Status mark_task_updating(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                          const CancelFlag& owner) {
  return update_and_publish(sink, state, task_id, events::delivery_task_state_changed, [](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Installing;
    t.pipeline_stage = DeliveryPipelineStage::Update;
    t.progress_rate = 99.0;
    t.error.reset();
  }, owner);
}

Status mark_task_completed(EventSink& sink, GameDeliveryState& state, std::string_view task_id,
                           const CancelFlag& owner) {
  return update_and_publish(sink, state, task_id, events::delivery_task_state_changed, [](DeliveryTaskEntry& entry) {
    // The terminal status also makes publish_task_state drop the task's progress mark.
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Completed;
    t.progress_rate = 100.0;
    t.error.reset();
  }, owner);
}

// Sets a flag on the entry, outside the task that events carry, and publishes nothing;
// check_post_install_update_done is what reads it.
Status mark_post_install_pending(GameDeliveryState& state, std::string_view task_id) {
  auto marked = state.with_data([&](GameDeliveryData& data) {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end()) return false;
    it->second.post_install_pending = true;
    return true;
  });
  if (!marked) return fail(marked.error());
  if (!*marked) return fail(task_missing_text(task_id));
  return {};
}

Result<std::optional<DeliveryTask>> fail_task(GameDeliveryState& state, std::string_view task_id,
                                              std::string_view error_text) {
  return state.with_data([&](GameDeliveryData& data) -> std::optional<DeliveryTask> {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end()) return std::nullopt;
    auto& t = it->second.task;
    // An error that arrives after the player paused or cancelled must not turn that into a
    // failure; the task is then returned unchanged. There is no owner check here, so this status
    // test is the only guard.
    if (t.status != DeliveryTaskStatus::Paused && t.status != DeliveryTaskStatus::Cancelled) {
      t.status = DeliveryTaskStatus::Failed;
      t.speed_bytes_per_sec.reset();
      t.error = delivery_install_error(error_text);
    }
    return t;
  });
}

// An empty result means the task is gone or belongs to another run, and the caller cannot tell
// which. Rate and byte counts are kept, so the next attempt does not start the display from zero.
Result<std::optional<DeliveryTask>> requeue_task_for_retry(GameDeliveryState& state, std::string_view task_id,
                                                           std::uint32_t attempt, const CancelFlag& owner) {
  return state.with_data([&](GameDeliveryData& data) -> std::optional<DeliveryTask> {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end() || !run_owns_entry(it->second, owner)) return std::nullopt;
    auto& t = it->second.task;
    t.status = DeliveryTaskStatus::Queued;
    t.retry_count = attempt;
    t.speed_bytes_per_sec.reset();
    t.error.reset();
    return t;
  });
}

void publish_task_state(EventSink& sink, const EventDeclaration<DeliveryTask>& event, const DeliveryTask& task) {
  bool log_line = true;
  // Progress events are thinned to one log line per whole percent; other events are logged each
  // time. The sink receives the event in both cases.
  if (event.name == events::delivery_task_progress.name) {
    log_line = progress_line_due(task);
  } else if (is_terminal(task.status)) {
    drop_progress_mark(task.task_id);
  }
  if (log_line) {
    const auto level =
        task.status == DeliveryTaskStatus::Failed ? DiagnosticLogLevel::Error : DiagnosticLogLevel::Info;
    write_log(level, "delivery.task", "游戏安装/更新任务状态发生变化。",
              nlohmann::json{{"event", std::string(event.name)}, {"task", to_json_value(task)}});
  }
  (void)emit(sink, event, task);
}

// Refuses while a task of this game that owes its forced update is queued or installing. One that
// failed or was cancelled no longer blocks. If the state cannot be read the result is also an
// error, so doubt counts as a refusal.
Status check_post_install_update_done(GameDeliveryState& state, std::string_view game_id) {
  auto blocked = state.with_data([&](GameDeliveryData& data) {
    for (const auto& [id, entry] : data.tasks) {
      if (entry.task.game_id != game_id || !entry.post_install_pending) continue;
      if (entry.task.status == DeliveryTaskStatus::Queued || entry.task.status == DeliveryTaskStatus::Installing) {
        return true;
      }
    }
    return false;
  });
  if (!blocked) return fail(blocked.error());
  if (*blocked) return fail(std::string(kPostInstallPendingText));
  return {};
}

#ifdef VORNW_TESTING
void set_progress_marks_broken_for_testing(bool broken) {
  auto& marks = progress_marks();
  if (broken) {
    marks.lock.break_for_testing();
  } else {
    // Rebuilt in the same storage, because progress_marks() goes on returning this address. It
    // also empties the marks, and no other thread may be publishing meanwhile.
    auto* fresh = &marks;
    fresh->~ProgressMarks();
    new (fresh) ProgressMarks();
  }
}
#endif

}  // namespace vornw::shell
