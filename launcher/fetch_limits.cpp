/*
 * Works out how long and how large a fetch may be. FetchRule holds the settings, read from the
 * environment over the struct's defaults, and FetchBounds turns them into a byte limit and an
 * absolute deadline for one fetch. The deadline is counted from the `now` the caller passes, so
 * bounds should be made when the fetch starts.
 */
#include "launcher/fetch_limits.h"

#include <zlib.h>

#include <algorithm>

#include "base/env_settings.h"

namespace vornw::launcher {

FetchRule FetchRule::from_environment() {
  // max_line and max_lines have no variable and keep their defaults.
  FetchRule rule;
  const auto ms = [](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(positive_env_number(name, fallback.count()));
  };
  const auto secs = [](const char* name, std::chrono::seconds fallback) {
    return std::chrono::seconds(positive_env_number(name, fallback.count()));
  };
  const auto bytes = [](const char* name, std::uint64_t fallback) {
    return static_cast<std::uint64_t>(positive_env_number(name, static_cast<long long>(fallback)));
  };
  rule.first_byte = ms("VORNW_LAUNCHER_FIRST_BYTE_MS", rule.first_byte);
  rule.reply_deadline = ms("VORNW_LAUNCHER_REPLY_MS", rule.reply_deadline);
  rule.body_extra = secs("VORNW_LAUNCHER_BODY_EXTRA_SECS", rule.body_extra);
  rule.body_max = secs("VORNW_LAUNCHER_BODY_MAX_SECS", rule.body_max);
  rule.document_time = secs("VORNW_LAUNCHER_DOCUMENT_SECS", rule.document_time);
  rule.document_bytes = bytes("VORNW_LAUNCHER_DOCUMENT_BYTES", rule.document_bytes);
  rule.unlisted_bytes = bytes("VORNW_LAUNCHER_UNLISTED_BYTES", rule.unlisted_bytes);
  rule.step_budget = secs("VORNW_LAUNCHER_STEP_BUDGET_SECS", rule.step_budget);
  rule.low_speed = LowSpeedLimitFromEnvironment();
  return rule;
}

FetchBounds FetchBounds::document(const FetchRule& rule, Clock::time_point now) {
  return {rule.document_bytes, now + rule.document_time};
}

FetchBounds FetchBounds::file(const FetchRule& rule, std::uint64_t listed_size, bool packed, Clock::time_point now) {
  FetchBounds bounds;
  if (listed_size == 0) {
    bounds.max_bytes = rule.unlisted_bytes;
  } else {
    bounds.max_bytes = packed ? PackedBound(listed_size) : listed_size;
  }
  // At least 1, so that a speed limit of zero can't cause a division by zero.
  const std::uint64_t floor = std::max<std::uint64_t>(1, rule.low_speed.bytes_per_second);
  // The added 1 covers the part of a second the division drops. At 1000 bytes per second, 100000
  // bytes give 101 seconds, and the default extra 60 make 161. The quotient is capped at body_max
  // before the conversion, so a huge size can't overflow the duration.
  const auto at_floor = std::chrono::seconds(static_cast<long long>(std::min<std::uint64_t>(
      bounds.max_bytes / floor + 1, static_cast<std::uint64_t>(rule.body_max.count()))));
  bounds.deadline = now + std::min(at_floor + rule.body_extra, rule.body_max);
  return bounds;
}

FetchBounds FetchBounds::until(Clock::time_point end) const {
  FetchBounds bounds = *this;
  // Can only shorten the time, never extend it; the size limit is untouched.
  bounds.deadline = std::min(deadline, end);
  return bounds;
}

std::uint64_t PackedBound(std::uint64_t unpacked) {
  return static_cast<std::uint64_t>(compressBound(static_cast<uLong>(unpacked))) + 4;
}

}  // namespace vornw::launcher
