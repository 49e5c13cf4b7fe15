#pragma once
// Where a task's package lies: a custom URL, the CDN's package index, a scan
// of dated names, the default package probed, or the default package unprobed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/game_delivery_state.h"

namespace vornw::shell {

inline constexpr std::string_view kDefaultPackage = "Ardenthero_v202609091.zip";
inline constexpr std::string_view kCustomUrlNameText = "自定义下载地址必须指向 Ardenthero_*.zip。";

struct PackageSource {
  std::string file_name;
  std::string url;         // signed when on a CDN host
  std::string resolution;  // custom_url, clientfile, date_scan, default_probe, default_fallback
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> md5;  // 32 characters, clientfile only
};

struct ClientfileEntry {
  std::string file_name;
  std::optional<std::string> md5;
};

struct CdnProbeHit {
  std::string url;
  std::optional<std::uint64_t> total_bytes;
};

// The first five sources that answers. The cancel flag is read between
// requests (and batches). Errors: "自定义下载地址必须指向 Ardenthero_*.zip。", the
// curl-missing text (from the index stage), "任务已暂停或取消。".
Result<PackageSource> resolve_package_source(const CdnSettings& cdn, std::string_view task_id,
                                             const std::optional<std::string>& source_policy,
                                             const CancelFlag& cancel_flag = {});

// The package index, at most 12 requests (equal CDN entries skipped).
// Error: the curl-missing text.
Result<std::optional<ClientfileEntry>> fetch_clientfile_index(const CdnSettings& cdn, std::string_view task_id);

// The index stage, then the date scan. Error: the curl-missing text.
Result<std::optional<PackageSource>> scan_dated_packages(const CdnSettings& cdn, std::string_view task_id);

// Each CDN entry in order, HTTPS and HTTP at once; the first that exists.
std::optional<CdnProbeHit> probe_cdn_hosts(const CdnSettings& cdn, std::string_view task_id, std::string_view file_name,
                                           std::uint64_t timeout_secs, bool log_each_probe);

// An index body's first line: the name and the MD5 (only when 32 characters).
struct IndexLine {
  std::optional<std::string> file_name;
  std::optional<std::string> md5;
};
IndexLine parse_index_body(std::string_view body);

// curl's output of an index request (the body, then "\n" and the HTTP
// status): the body trimmed, and the status when the last line is three digits.
struct IndexReply {
  std::string body;
  std::optional<int> http_status;
};
IndexReply split_index_output(std::string_view output);

// The 186 dated candidates, newest first: 31 days back from the UTC date of
// `today` (1970-01-01 before 1970), n from 5 to 0.
std::vector<std::string> dated_package_candidates(SystemTime today);

// The file name a custom URL points at: before "?", after the last "/".
std::string url_file_name(std::string_view url);

}  // namespace vornw::shell
