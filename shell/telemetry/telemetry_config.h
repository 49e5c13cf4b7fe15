#pragma once
// The shell telemetry's settings, made from the environment once when the
// shell sets up and handed to the telemetry bodies by the module's commands
// (a value that is not valid UTF-8 counts as absent), its store folder, its client time text, its debug
// records and the shortening of log texts.
//
//   VORNW_TELEMETRY_PRIVATE_KEY   signing key; used exactly as read unless blank
//   VORNW_TELEMETRY_ENDPOINT      base URL of every request; trimmed, "/" added
//   VORNW_TELEMETRY_ZONE_OFFSET   whole hours added to UTC for client times (8)
//   VORNW_TELEMETRY_DEBUG_LOG     "1", "on", "yes" or "true" switches debug records on
//   VORNW_TELEMETRY_EXIT_WAIT_MS  how long the exit waits for telemetry work (2000)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"

namespace vornw::shell {

// The log category of every telemetry record.
inline constexpr const char* kTelemetryCategory = "telemetry.fenwick";

// The base URL used when VORNW_TELEMETRY_ENDPOINT is absent or blank: a
// placeholder that never resolves, so that a build without the setting sends
// nothing anywhere.
inline constexpr const char* kBuiltInTelemetryEndpoint = "https://telemetry.vornw.invalid/";

struct TelemetrySettings {
  // The signing key: the variable's value exactly as read when it holds more
  // than Unicode white space, else the built-in key (empty: no key is kept in
  // the sources). Never logged.
  const std::string& telemetry_private_key() const { return private_key_; }
  // The base URL of every request, always ending in "/".
  const std::string& telemetry_endpoint() const { return endpoint_; }

  // The zone offset in hours: the variable as a signed 64-bit decimal whole
  // number (one optional sign), else 8.
  std::int64_t zone_offset = 8;
  // Whether debug records are written.
  bool debug_log = false;
  // How long the exit waits for telemetry commands still running or queued.
  std::chrono::milliseconds exit_wait{2000};

  static TelemetrySettings from_environment();

 private:
  std::string private_key_;
  std::string endpoint_ = kBuiltInTelemetryEndpoint;
};

// `fwreport` in the shell's cache folder, created with its parents on every
// call. Errors: the cache folder's texts, "创建 fwreport 缓存目录失败 {}: {}".
Result<std::filesystem::path> telemetry_cache_dir();

// "YYYY-MM-DD HH:MM:SS.mmm" of `time` shifted by `offset_hours` (saturating);
// a time before 1970 counts as 1970-01-01 00:00:00.000 UTC.
std::string format_client_time(SystemTime time, std::int64_t offset_hours);

// The client time text of now with the settings' offset.
std::string telemetry_client_time(const TelemetrySettings& settings);

// Milliseconds since 1970 of `time`, 0 before 1970.
std::int64_t unix_millis(SystemTime time);

// With the settings' debug records on: sets `debug` true in object details and
// writes an info record of the telemetry category. Otherwise nothing.
void telemetry_debug_log(const TelemetrySettings& settings, std::string_view message, nlohmann::json details);

// The text cut to at most n characters (code points): n - 3 of them and "..."
// when it is longer.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace vornw::shell
