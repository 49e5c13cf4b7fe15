/*
 * Runs a task's download and its unpacking and turns their progress reports into published task
 * updates. Each operation builds a progress object on its stack and hands it to the worker
 * function, which calls report() and can ask stop_requested(). The download feeds a speed meter
 * between reports; the unpacking announces itself once and then limits how often it publishes.
 */
#include "shell/game_delivery/task_progress.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Clamps instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a bare cast would give
// 705,032,704.
std::uint32_t saturated(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The task whose progress an operation reports, and whose cancel flag stops it.
class TaskProgress : public Progress {
 public:
  // Keeps references and a view, no copies, so the sink, state, task id and flag must outlive the
  // object.
  TaskProgress(EventSink& sink, GameDeliveryState& state, std::string_view task_id, const CancelFlag& flag)
      : sink_(sink), state_(state), task_id_(task_id), flag_(flag) {}
  bool stop_requested() override { return flag_ && flag_->load(); }

 protected:
  ~TaskProgress() = default;
  // The edit runs inside update_and_publish on the stored task, so the callers' lambdas can build
  // on its current progress_rate.
  Status update(const std::function<void(DeliveryTask&)>& edit) {
    return update_and_publish(sink_, state_, task_id_, events::delivery_task_progress,
                              [&](DeliveryTaskEntry& entry) { edit(entry.task); });
  }

  EventSink& sink_;
  GameDeliveryState& state_;
  std::string_view task_id_;
  const CancelFlag& flag_;
};

// A download pass: the bytes on disk, the speed since the previous pass.
class DownloadProgress final : public TaskProgress {
 public:
  using TaskProgress::TaskProgress;

  Status report(std::uint64_t done, std::optional<std::uint64_t> total) override {
    const auto at = SteadyClock::now();
    // The first report has nothing to compare with and gives no sample, so bytes left from an
    // earlier run do not count as speed. If done falls, as when a download starts over, the sample
    // is 0 and the unsigned subtraction cannot wrap.
    if (previous_) {
      speed_.sample(done > *previous_ ? done - *previous_ : 0, std::chrono::duration<double>(at - previous_at_).count());
    }
    previous_ = done;
    previous_at_ = at;
    return update([&](DeliveryTask& t) {
      t.downloaded_bytes = done;
      t.total_bytes = total;
      t.speed_bytes_per_sec = speed_.reported();
      t.verify_state = DeliveryVerifyState::Pending;
      t.pipeline_stage = DeliveryPipelineStage::Download;
      t.progress_rate = download_progress(t.progress_rate, done, total);
    });
  }

 private:
  SpeedMeter speed_;
  std::optional<std::uint64_t> previous_;
  SteadyClock::time_point previous_at_;
};

// The unpacking: the announcement, then files written of the file count,
// published at most once a second and for the last file.
class ExtractProgress final : public TaskProgress {
 public:
  using TaskProgress::TaskProgress;

  Status report(std::uint64_t done, std::optional<std::uint64_t> total) override {
    const std::uint32_t written = saturated(done), files = saturated(total.value_or(0));
    const auto at = SteadyClock::now();
    // The first call only announces the stage: the written count is published as 0 whatever done
    // says, and the old download speed is cleared.
    if (!announced_) {
      announced_ = true;
      last_publish_ = at;
      return update([&](DeliveryTask& t) {
        // Unpacking starts at 92 but does not pull back a rate that is already higher.
        t.progress_rate = std::max(t.progress_rate, 92.0);
        t.verify_state = DeliveryVerifyState::Passed;
        t.pipeline_stage = DeliveryPipelineStage::Install;
        t.verified_file_count = 0;
        t.total_file_count = files;
        t.speed_bytes_per_sec.reset();
      });
    }
    // A skipped report returns success and leaves last_publish_ alone, so the second is counted
    // from the last update really published.
    if (at - last_publish_ < std::chrono::seconds(1) && written != files) return {};
    last_publish_ = at;
    return update([&](DeliveryTask& t) {
      // Unpacking fills the range from 92 to 100: 50 of 200 files give 92 + 8 * 50 / 200 = 94.
      // Zero files are handled apart to avoid dividing by zero.
      const double target = files == 0 ? 100.0 : 92.0 + 8.0 * written / files;
      // The rate does not fall below the one already shown, and the cap holds it at 99 even when
      // the last file is written.
      t.progress_rate = std::min(std::max(t.progress_rate, target), 99.0);
      t.verify_state = DeliveryVerifyState::Passed;
      t.pipeline_stage = DeliveryPipelineStage::Install;
      t.verified_file_count = written;
      t.total_file_count = files;
      t.speed_bytes_per_sec.reset();
    });
  }

 private:
  bool announced_ = false;
  SteadyClock::time_point last_publish_;
};

}  // namespace

RunStatus download_package(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                           const PackageSource& source, const fs::path& partial_path, const CancelFlag& cancel_flag) {
  DownloadProgress progress(*services.events, state, task_id, cancel_flag);
  auto fetched = fetch_package(source, partial_path, progress, task_id, *services.settings);
  // The failure is passed on with its kind, so the caller can still tell a retry from a final
  // error. Completion is recorded only after a successful fetch.
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return mark_download_complete(*services.events, state, task_id, fetched->bytes, fetched->total);
}

RunResult<StagedMarkers> extract_package(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                                         const fs::path& package, const fs::path& install_dir,
                                         const CancelFlag& cancel_flag) {
  ExtractProgress progress(*services.events, state, task_id, cancel_flag);
  return unpack_package(package, install_dir, progress);
}

}  // namespace vornw::shell
