/*
 * Reads the telemetry settings from environment variables and provides the store folder, time
 * texts, debug records and text shortening that go with them. A setting that is absent or can't be
 * used keeps its default, so reading the environment reports no error. Client times pass through
 * one path: the current time is shifted by the zone offset, split into days and seconds, and the
 * days are turned into a calendar date.
 */
#include "shell/telemetry/telemetry_config.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/program_dirs.h"

namespace vornw::shell {
namespace {

// The variable's value; none when absent or not valid UTF-8.
std::optional<std::string> read_variable(const char* name) {
  auto value = env_value(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A signed 64-bit decimal number with one optional sign; none otherwise.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // 128 bits leave room for one more digit after the largest value let through, so the range check
  // can follow the multiplication.
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The limit is one above the largest int64, because the smallest has that magnitude:
    // 9223372036854775808 passes here and is refused below unless a minus sign preceded it.
    if (value > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min())
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // C++ division rounds toward zero; the shift for negative values makes it round down, so -1
  // falls in era -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0; five months from March on have 153 days together.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February still belong to the March-based year before, so the calendar year is one
  // higher.
  if (m <= 2) ++y;
}

}  // namespace

TelemetrySettings TelemetrySettings::from_environment() {
  TelemetrySettings s;
  if (auto value = read_variable("VORNW_TELEMETRY_PRIVATE_KEY"); value && !trim_unicode(*value).empty())
    s.private_key_ = *value;
  if (auto value = read_variable("VORNW_TELEMETRY_ENDPOINT")) {
    std::string trimmed(trim_unicode(*value));
    if (!trimmed.empty()) {
      // Request paths such as auth/report are appended directly, so the base must end in a slash.
      if (!trimmed.ends_with('/')) trimmed.push_back('/');
      s.endpoint_ = std::move(trimmed);
    }
  }
  if (auto value = read_variable("VORNW_TELEMETRY_ZONE_OFFSET"))
    s.zone_offset = parse_i64(trim_unicode(*value)).value_or(s.zone_offset);
  if (auto value = read_variable("VORNW_TELEMETRY_DEBUG_LOG")) {
    const std::string v = ascii_lower(trim_unicode(*value));
    s.debug_log = v == "1" || v == "on" || v == "yes" || v == "true";
  }
  if (auto value = read_variable("VORNW_TELEMETRY_EXIT_WAIT_MS")) {
    // Zero is accepted and means no waiting time; a negative or unreadable number leaves the
    // default.
    if (auto ms = parse_i64(trim_unicode(*value)); ms && *ms >= 0) s.exit_wait = std::chrono::milliseconds(*ms);
  }
  return s;
}

Result<std::filesystem::path> telemetry_cache_dir() {
  auto cache = cache_dir();
  if (!cache) return fail(cache.error());
  std::filesystem::path dir = *cache / "fwreport";
  std::error_code ec;
  // An existing folder is no error here, so repeated calls are fine.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建 fwreport 缓存目录失败 {}: {}", dir.string(), ec.message()));
  return dir;
}

std::int64_t unix_millis(SystemTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string format_client_time(SystemTime time, std::int64_t offset_hours) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = 0;
  std::int64_t millis = 0;
  if (ns >= 0) {
    // Fractions are cut, not rounded: 45.999 ms gives 45. A time before 1970 leaves both parts at
    // 0, and the offset is still applied.
    seconds = ns / 1'000'000'000;
    millis = (ns % 1'000'000'000) / 1'000'000;
  }
  // The product of a large offset and 3600 would overflow 64 bits, so it is formed in 128 and then
  // limited.
  __int128 shifted = static_cast<__int128>(seconds) + static_cast<__int128>(offset_hours) * 3600;
  if (shifted > std::numeric_limits<std::int64_t>::max()) shifted = std::numeric_limits<std::int64_t>::max();
  if (shifted < std::numeric_limits<std::int64_t>::min()) shifted = std::numeric_limits<std::int64_t>::min();
  const auto total = static_cast<std::int64_t>(shifted);
  std::int64_t days = total / 86400;
  std::int64_t second_of_day = total % 86400;
  // The remainder of a negative total is negative. At 1970 with offset -5 the total is -18000,
  // which becomes day -1 and second 68400, or 19:00 on 31 December 1969.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", year, month, day, second_of_day / 3600,
                     (second_of_day / 60) % 60, second_of_day % 60, millis);
}

std::string telemetry_client_time(const TelemetrySettings& settings) {
  return format_client_time(now(), settings.zone_offset);
}

void telemetry_debug_log(const TelemetrySettings& settings, std::string_view message, nlohmann::json details) {
  if (!settings.debug_log) return;
  // Details that are not an object are logged unchanged, since a member can't be added to them.
  if (details.is_object()) details["debug"] = true;
  write_log(DiagnosticLogLevel::Info, kTelemetryCategory, message, std::move(details));
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  // Invalid bytes are replaced first, so counting and cutting work on whole characters and the
  // result is valid UTF-8 even when nothing is cut.
  const std::string valid = sanitize_utf8(text);
  if (code_point_count(valid) <= n) return valid;
  const std::size_t keep = n >= 3 ? n - 3 : 0;
  return std::string(cut_code_points(valid, keep)) + "...";
}

}  // namespace vornw::shell
