#pragma once
// Bringing the package onto the disk with curl: the partial file's name, the
// clean-up of stale package files and the watched transfer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/progress.h"
#include "base/result.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/package_source.h"
#include "shell/game_delivery/run_failure.h"

namespace vornw::shell {

// "<download folder>/<file name>.temp"
std::filesystem::path partial_download_path(const std::filesystem::path& download_dir, std::string_view file_name);

// Removes other packages and every partial file but `<file name>.temp` from
// the download folder (files only, no sub-folders). A missing folder is fine.
// Error: "读取下载目录失败 {folder}: {system text}".
Status remove_stale_package_files(const std::filesystem::path& download_dir, std::string_view file_name);

// What a download brought: the partial file's size and the size it was
// checked against (the expected one, or the server's when none was known).
struct FetchedPackage {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
};

// Downloads into the partial file with curl, one pass a second: each pass
// reports the bytes on disk of the expected size and asks whether to stop.
// A failed curl run is run again (as often as VORNW_DELIVERY_CURL_RETRIES
// says, 5, VORNW_DELIVERY_CURL_RETRY_DELAY_SECS apart, 2) and continues from
// the bytes on disk; a server that refuses to continue (it ignores the range,
// or answers 416) gets the file from byte 0. A partial file as large as the
// expected size is taken as it is, without curl. `task_id` names the task in
// the log. Success: the partial file is complete. Errors: the curl-missing
// text, "删除异常缓存文件失败 {path}: {}", "启动下载器 curl 失败: {}",
// kTaskCancelledText (Cancelled), a report's text, "下载失败，curl 退出码 {n}"
// (Final for 23, curl's write error), "下载完成但读取文件大小失败 {path}: {}",
// "下载文件大小不匹配，local={}, remote={}".
RunResult<FetchedPackage> fetch_package(const PackageSource& source, const std::filesystem::path& partial_path,
                                        Progress& progress, std::string_view task_id,
                                        const DeliverySettings& settings);

// The progress rule of one pass.
double download_progress(double old, std::uint64_t bytes, std::optional<std::uint64_t> expected);

// The smoothed speed of a download.
class SpeedMeter {
 public:
  // One sample: `grown` bytes since the previous one, `elapsed` seconds.
  void sample(std::uint64_t grown, double elapsed_secs);
  // The reported speed: 0 before a measurement, else rounded and at least 1.
  std::uint64_t reported() const;

 private:
  double smoothed_ = 0;
  bool measured_ = false;
};

}  // namespace vornw::shell
