#include "shell/game_delivery/package_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_describe.h"
#include "base/utf.h"
#include "platform/process.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/curl_tool.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/file_logger/file_logger.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;
using Level = DiagnosticLogLevel;
using SteadyClock = std::chrono::steady_clock;

// The bytes the folder's file system still takes (the nearest folder that
// exists); none when that cannot be read.
std::optional<std::uint64_t> free_space_of(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::is_directory(folder, ec) && folder.has_parent_path() && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The failure of a download folder without room for the rest of the package.
std::string full_folder_text(const fs::path& folder, std::uint64_t needed, std::uint64_t available) {
  return fmt::format("下载目录磁盘空间不足 {}: 还需要 {} 字节，可用 {} 字节。", sanitize_utf8(folder.string()), needed,
                     available);
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
  auto size = file_len(path);
  if (!size) return std::nullopt;
  return *size;
}

bool is_stale_package_name(std::string_view name) {
  if (name.size() >= 5 && name.ends_with(".temp") && is_package_file_name(name.substr(0, name.size() - 5))) {
    return true;
  }
  if (name.size() >= 12 && name.ends_with(".downloading")) {
    return is_package_file_name(name.substr(0, name.size() - 12)) || is_package_file_name(name);
  }
  return is_package_file_name(name);
}

long long elapsed_ms(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

}  // namespace

fs::path partial_download_path(const fs::path& download_dir, std::string_view file_name) {
  return download_dir / (std::string(file_name) + ".temp");
}

Status remove_stale_package_files(const fs::path& download_dir, std::string_view file_name) {
  DIR* dir = ::opendir(download_dir.c_str());
  if (!dir) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("读取下载目录失败 {}: {}", download_dir.string(), sys_error_text(errno)));
  }
  const std::string keep_partial = std::string(file_name) + ".temp";
  std::vector<std::string> doomed;
  while (dirent* entry = ::readdir(dir)) {
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const std::string name = sanitize_utf8(raw);
    if (name == file_name || name == keep_partial) continue;
    if (!is_stale_package_name(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    doomed.push_back(raw);
  }
  ::closedir(dir);
  for (const auto& name : doomed) ::unlink((download_dir / name).c_str());
  return {};
}

double download_progress(double old, std::uint64_t bytes, std::optional<std::uint64_t> expected) {
  if (!expected) return std::min(old + 0.35, 72.0);
  double value = old;
  if (*expected == 0) {
    value = bytes == 0 ? old : 84.0;
  } else {
    const double share = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(*expected));
    value = std::max(old, share * 84.0);
  }
  return std::min(value, 84.0);
}

void SpeedMeter::sample(std::uint64_t grown, double elapsed_secs) {
  const double elapsed = std::max(elapsed_secs, 0.001);
  if (grown > 0) {
    const double instant = static_cast<double>(grown) / elapsed;
    smoothed_ = measured_ ? smoothed_ + (instant - smoothed_) * 0.25 : instant;
    measured_ = true;
  } else if (measured_) {
    smoothed_ = std::max(0.0, smoothed_ * 0.65);
  }
}

std::uint64_t SpeedMeter::reported() const {
  if (!measured_ || !(smoothed_ > 0)) return 0;
  const double rounded = std::round(smoothed_);
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rounded));
}

namespace {

// One curl pass: how it ended. `cancelled` when the flag stopped it; `failure`
// when the watching itself failed (the task went missing, the lock broke).
struct CurlRun {
  int exit_code = 0;
  std::optional<int> http_status;  // the last reply's status, when curl saw one
  std::optional<std::string> error;
  bool cancelled = false;
  Status failure;
};

std::optional<int> http_status_of(std::string_view out) {
  int status = 0;
  if (out.size() != 3 || out.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  for (char c : out) status = status * 10 + (c - '0');
  if (status == 0) return std::nullopt;
  return status;
}

// Waits the delay between two runs in pass-sized slices; false when asked to stop.
bool wait_retry_delay(Progress& progress, std::chrono::seconds delay, std::chrono::milliseconds pass) {
  const auto end = SteadyClock::now() + delay;
  while (SteadyClock::now() < end) {
    if (progress.stop_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    std::this_thread::sleep_for(std::min(left, pass));
  }
  return !progress.stop_requested();
}

// One package into its partial file: the checks before curl starts, one curl
// pass, and the policy over the passes (run again after a failure, resuming
// from the bytes on disk or, when the server refuses to continue, from byte
// 0; give up after the settings' number of runs).
class PackageFetch {
 public:
  PackageFetch(const PackageSource& source, const fs::path& partial_path, Progress& progress,
               std::string_view task_id, const DeliverySettings& settings)
      : source_(source),
        partial_path_(partial_path),
        progress_(progress),
        task_id_(task_id),
        settings_(settings),
        expected_(source.total_bytes),
        temp_text_(sanitize_utf8(partial_path.string())) {}

  RunResult<FetchedPackage> run();

 private:
  // The partial file before curl: complete (taken as it is), larger than the
  // package (deleted), or in a folder without room for the rest (Final).
  std::optional<RunResult<FetchedPackage>> settle_partial();
  // Starts curl once, resuming from the bytes on disk, and watches it once a
  // pass until it ends or it is asked to stop.
  Result<CurlRun> curl_pass(platform::ProcessOptions& command);
  // Runs curl until a pass succeeds: the package when a refused file is
  // already whole, none when curl finished, else the failure.
  RunResult<std::optional<FetchedPackage>> retry_and_resume(platform::ProcessOptions& command);
  // The failure of a pass that curl could not write (exit 23): always Final.
  std::unexpected<RunFailure> write_failure(std::string failed_text);
  // The size check once curl has finished.
  RunResult<FetchedPackage> check_finished();
  FetchedPackage finish(std::uint64_t bytes, std::optional<std::uint64_t> total);
  // The failure text of a partial file of `bytes` where the package has another size.
  std::string size_mismatch_text(std::uint64_t bytes) const {
    return fmt::format("下载文件大小不匹配，local={}, remote={}", bytes, expected_.value_or(0));
  }
  std::unexpected<RunFailure> cancelled(const std::optional<std::uint64_t>& bytes, const std::optional<std::string>& error);
  std::uint64_t missing_bytes() const {
    const std::uint64_t have = size_of(partial_path_).value_or(0);
    return expected_ && *expected_ > have ? *expected_ - have : 0;
  }

  const PackageSource& source_;
  const fs::path& partial_path_;
  Progress& progress_;
  std::string_view task_id_;
  const DeliverySettings& settings_;
  const std::optional<std::uint64_t> expected_;
  const std::string temp_text_;
  const SteadyClock::time_point started_ = SteadyClock::now();
};

RunResult<FetchedPackage> PackageFetch::run() {
  const auto initial = size_of(partial_path_);
  write_log(Level::Info, "delivery.download.start", "开始下载安装包。",
            Json{{"task_id", task_id_}, {"file_name", source_.file_name}, {"url", source_.url},
                 {"resolution", source_.resolution}, {"temp_path", temp_text_}, {"initial_bytes", json_or_null(initial)},
                 {"expected_bytes", json_or_null(expected_)}, {"resume", initial.value_or(0) > 0},
                 {"signature_present", find_redir_data(source_.url)}});
  if (auto settled = settle_partial()) return std::move(*settled);

  auto command = find_curl_exe();
  if (!command) {
    write_log(Level::Error, "delivery.download.spawn_failed", "未找到可用的 curl 下载器。",
              Json{{"task_id", task_id_}, {"url", source_.url}, {"error", command.error()}});
    return fail(command.error());
  }
  command->capture_output = true;  // stderr for the log, stdout for the reply's status (--output takes the body)
  auto passes = retry_and_resume(*command);
  if (!passes) return std::unexpected(std::move(passes.error()));
  if (*passes) return std::move(**passes);
  return check_finished();
}

std::optional<RunResult<FetchedPackage>> PackageFetch::settle_partial() {
  const auto initial = size_of(partial_path_);
  if (initial && expected_) {
    if (*initial == *expected_) {
      write_log(Level::Info, "delivery.download.complete_cache", "临时文件大小已与远端一致，跳过重复下载。",
                Json{{"task_id", task_id_}, {"path", temp_text_}, {"bytes", *expected_}, {"expected_bytes", *expected_}});
      return FetchedPackage{*expected_, expected_};
    }
    if (*initial > *expected_) {
      write_log(Level::Warning, "delivery.download.cache_invalid", "临时文件大于远端文件，删除后重新下载。",
                Json{{"task_id", task_id_}, {"path", temp_text_}, {"local_bytes", *initial},
                     {"expected_bytes", *expected_}});
      std::error_code ec;
      fs::remove(partial_path_, ec);
      if (ec) return fail(fmt::format("删除异常缓存文件失败 {}: {}", temp_text_, sys_error_text(ec.value())));
    }
  }
  // A folder without room for the rest of the package fails at once, before
  // curl fetches what it could never write.
  if (const std::uint64_t needed = missing_bytes(); needed > 0) {
    if (const auto space = free_space_of(partial_path_.parent_path()); space && needed > *space) {
      write_log(Level::Error, "delivery.download.no_space", "下载目录磁盘空间不足，未启动下载。",
                Json{{"task_id", task_id_}, {"path", temp_text_}, {"needed_bytes", needed}, {"free_bytes", *space}});
      return fail_as(FailureKind::Final, full_folder_text(partial_path_.parent_path(), needed, *space));
    }
  }
  return std::nullopt;
}

Result<CurlRun> PackageFetch::curl_pass(platform::ProcessOptions& command) {
  const std::uint64_t resume_from = size_of(partial_path_).value_or(0);
  // A reply that stops sending would hold curl for ever: below one byte a
  // second for the stall time, curl gives up. curl's own --retry is not
  // used: it would fetch the whole package again after a cut, so the
  // policy starts curl anew, continuing from the bytes on disk.
  command.args = {"-L", "--fail", "--silent", "--show-error", "--connect-timeout", "10", "--speed-limit", "1",
                  "--speed-time", std::to_string(settings_.download_stall_secs), "--write-out", "%{http_code}",
                  "--continue-at", "-", "--output", partial_path_.string(), source_.url};
  auto child = platform::start_process(command);
  if (!child) {
    write_log(Level::Error, "delivery.download.spawn_failed", "启动 curl 下载器失败。",
              Json{{"task_id", task_id_}, {"url", source_.url}, {"error", child.error()}});
    return fail(fmt::format("启动下载器 curl 失败: {}", child.error()));
  }
  auto& curl = **child;
  write_log(Level::Info, "delivery.download.process_started", "curl 下载器已启动。",
            Json{{"task_id", task_id_}, {"url", source_.url}, {"temp_path", temp_text_},
                 {"resume_from_bytes", resume_from}, {"expected_bytes", json_or_null(expected_)}, {"continue_at", "-"}});
  std::uint64_t previous = size_of(partial_path_).value_or(0);
  CurlRun run;
  for (;;) {
    if (progress_.stop_requested()) {
      curl.kill();
      curl.wait();
      run.cancelled = true;
      run.error = curl_error_text(curl.err());
      return run;
    }
    if (!curl.running()) {
      run.exit_code = curl.wait();
      break;
    }
    const std::uint64_t current = size_of(partial_path_).value_or(previous);
    auto updated = progress_.report(current, expected_);
    if (!updated) {
      // Stops curl before returning, so no second writer meets a later run.
      curl.kill();
      curl.wait();
      run.failure = updated;
      return run;
    }
    previous = current;
    // The pass waits a second, or less when curl ends sooner.
    (void)curl.wait_for(settings_.download_pass_interval);
  }
  run.error = curl_error_text(curl.err());
  run.http_status = http_status_of(curl.out());
  return run;
}

RunResult<std::optional<FetchedPackage>> PackageFetch::retry_and_resume(platform::ProcessOptions& command) {
  const long long retries = settings_.curl_retries;
  // Whether the pass before ended cleanly short of the expected size.
  bool ended_short = false;
  for (long long attempt = 0;; ++attempt) {
    auto ran = curl_pass(command);
    if (!ran) return fail(ran.error());
    if (!ran->failure) return fail(ran->failure.error());
    const auto on_disk = size_of(partial_path_);
    if (ran->cancelled) return cancelled(on_disk, ran->error);
    const int exit_code = ran->exit_code;
    // A server that will not continue the partial file (it ignores the range,
    // exit 33, or answers 416, which curl even takes for a finished file)
    // would refuse every resumption alike.
    const bool refused = on_disk.value_or(0) > 0 && (exit_code == 33 || ran->http_status == 416);
    // A reply that ended cleanly before the expected size (a server or a
    // proxy that closed it early, an empty reply) is a pass cut short like
    // any other: the next one continues from the bytes on disk.
    const bool short_end = exit_code == 0 && !refused && expected_ && on_disk.value_or(0) < *expected_;
    const Json outcome{{"task_id", task_id_}, {"exit_code", exit_code}, {"bytes", json_or_null(on_disk)},
                       {"expected_bytes", json_or_null(expected_)}, {"error", json_or_null(ran->error)},
                       {"elapsed_ms", elapsed_ms(started_)}};
    // After a short reply a refusal says the server has no more bytes: the
    // size check has the last word, and the file stays for the next run.
    if ((exit_code == 0 && !short_end && !(refused && on_disk != expected_)) || (refused && ended_short)) {
      write_log(Level::Info, "delivery.download.process_exited", "curl 下载进程正常退出。", outcome);
      return std::nullopt;
    }
    write_log(Level::Warning, "delivery.download.process_failed", "curl 下载进程退出失败。", outcome);
    const std::string failed_text =
        short_end ? size_mismatch_text(on_disk.value_or(0)) : fmt::format("下载失败，curl 退出码 {}", exit_code);
    // 23: curl could not write the partial file (a full disk, a read-only folder).
    if (exit_code == 23) return write_failure(failed_text);
    ended_short = short_end;

    // Unless the refused file is already whole, it goes and the next run starts at byte 0.
    bool restart = false;
    if (refused) {
      std::optional<std::uint64_t> total = expected_;
      if (!total) {
        auto probe = curl_head_size(source_.url, 10);
        if (probe && probe->exists) total = probe->total_bytes;
      }
      if (total && *total == *on_disk) return finish(*on_disk, total);
      std::error_code ec;
      fs::remove(partial_path_, ec);
      restart = true;
    }
    if (attempt >= retries) return fail(failed_text);
    const auto delay = std::chrono::seconds(settings_.curl_retry_delay_secs);
    write_log(Level::Warning, "delivery.download.retry", "下载中断，稍后从已下载的字节继续。",
              Json{{"task_id", task_id_}, {"attempt", attempt + 1}, {"max_retry", retries},
                   {"delay_secs", delay.count()}, {"exit_code", exit_code}, {"http_status", json_or_null(ran->http_status)},
                   {"bytes", restart ? Json(0) : json_or_null(on_disk)}, {"restart_from_zero", restart}});
    if (!wait_retry_delay(progress_, delay, settings_.download_pass_interval)) {
      return cancelled(size_of(partial_path_), std::nullopt);
    }
  }
}

std::unexpected<RunFailure> PackageFetch::write_failure(std::string failed_text) {
  const auto space = free_space_of(partial_path_.parent_path());
  const std::uint64_t needed = missing_bytes();
  if (space && (needed > *space || *space == 0)) {
    return fail_as(FailureKind::Final, full_folder_text(partial_path_.parent_path(), needed, *space));
  }
  return fail_as(FailureKind::Final, std::move(failed_text));
}

RunResult<FetchedPackage> PackageFetch::check_finished() {
  auto final_size = file_len(partial_path_);
  if (!final_size) return fail(fmt::format("下载完成但读取文件大小失败 {}: {}", temp_text_, final_size.error()));
  if (expected_ && *expected_ != *final_size) {
    write_log(Level::Error, "delivery.download.size_mismatch", "curl 已退出但下载文件大小不匹配。",
              Json{{"task_id", task_id_}, {"path", temp_text_}, {"actual_bytes", *final_size},
                   {"expected_bytes", *expected_}, {"elapsed_ms", elapsed_ms(started_)}});
    return fail(size_mismatch_text(*final_size));
  }
  return finish(*final_size, expected_);
}

FetchedPackage PackageFetch::finish(std::uint64_t bytes, std::optional<std::uint64_t> total) {
  write_log(Level::Info, "delivery.download.complete", "安装包下载完成，文件大小校验通过。",
            Json{{"task_id", task_id_}, {"path", temp_text_}, {"bytes", bytes}, {"expected_bytes", json_or_null(total)},
                 {"elapsed_ms", elapsed_ms(started_)}, {"resolution", source_.resolution}});
  return FetchedPackage{bytes, total};
}

std::unexpected<RunFailure> PackageFetch::cancelled(const std::optional<std::uint64_t>& bytes,
                                                    const std::optional<std::string>& error) {
  write_log(Level::Info, "delivery.download.cancelled", "下载任务被取消，已停止 curl。",
            Json{{"task_id", task_id_}, {"bytes", json_or_null(bytes)}, {"error", json_or_null(error)},
                 {"elapsed_ms", elapsed_ms(started_)}});
  return cancelled_failure();
}

}  // namespace

RunResult<FetchedPackage> fetch_package(const PackageSource& source, const fs::path& partial_path, Progress& progress,
                                        std::string_view task_id, const DeliverySettings& settings) {
  return PackageFetch(source, partial_path, progress, task_id, settings).run();
}

}  // namespace vornw::shell
