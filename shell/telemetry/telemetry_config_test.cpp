/*
 * Checks how environment values become telemetry settings, and tests the time formatting and text
 * shortening directly. The table-driven tests set one variable, build the settings anew and
 * compare, so a row doesn't depend on the rows before it. The variables belong to the whole
 * process, which is why a test removes them when its table is done.
 */
#include "shell/telemetry/telemetry_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf.h"

namespace vornw::shell {
namespace {

using namespace std::chrono;

// Sets or removes a variable for one case.
void set_variable(const char* name, const std::optional<std::string>& value) {
  // The last argument of setenv makes it overwrite, so a row replaces the value of the row before.
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// The endpoint is trimmed and given its slash, while the key keeps its surrounding blanks. A value
// of white space alone, including wide Unicode spaces, counts as unset for both.
TEST(TelemetryConfig, EndpointAndKeyComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string endpoint;
  } cases[] = {
      {std::nullopt, kBuiltInTelemetryEndpoint},
      {"  https://t.example/base \t", "https://t.example/base/"},
      {"https://t.example/base/", "https://t.example/base/"},
      {" \u3000 ", kBuiltInTelemetryEndpoint},
      {"\xff\xfe", kBuiltInTelemetryEndpoint},  // not UTF-8: absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    set_variable("VORNW_TELEMETRY_ENDPOINT", c.value);
    EXPECT_EQ(TelemetrySettings::from_environment().telemetry_endpoint(), c.endpoint);
  }
  // Keys with outer spaces come back unchanged, because trimming them would change the signs made
  // with them.
  struct KeyCase {
    std::optional<std::string> value;
    std::string key;
  } keys[] = {{std::nullopt, ""}, {" k ", " k "}, {"\t\n", ""}, {"\u2003", ""}, {"ab\u2003", "ab\u2003"}};
  for (const auto& c : keys) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    set_variable("VORNW_TELEMETRY_PRIVATE_KEY", c.value);
    EXPECT_EQ(TelemetrySettings::from_environment().telemetry_private_key(), c.key);
  }
  ::unsetenv("VORNW_TELEMETRY_ENDPOINT");
  ::unsetenv("VORNW_TELEMETRY_PRIVATE_KEY");
}

TEST(TelemetryConfig, ZoneOffsetAndClientTime) {
  // 999 ms after the start of 1970, so the expected texts show that an hour offset leaves the
  // milliseconds alone.
  const SystemTime late_in_1970 = SystemTime(milliseconds(999));
  // Text without digits, with a fraction, with a trailing letter or beyond 64 bits falls back to
  // 8. Only whole numbers with at most one sign are taken.
  struct Case {
    std::optional<std::string> value;
    std::int64_t offset;
    std::string text;  // of 1970-01-01 00:00:00.999 UTC
  } cases[] = {
      {std::nullopt, 8, "1970-01-01 08:00:00.999"},
      {"", 8, "1970-01-01 08:00:00.999"},
      {"+", 8, "1970-01-01 08:00:00.999"},
      {"5.5", 8, "1970-01-01 08:00:00.999"},
      {"8h", 8, "1970-01-01 08:00:00.999"},
      {"99999999999999999999", 8, "1970-01-01 08:00:00.999"},
      {" -5 ", -5, "1969-12-31 19:00:00.999"},
      {"+3", 3, "1970-01-01 03:00:00.999"},
      {"0", 0, "1970-01-01 00:00:00.999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    set_variable("VORNW_TELEMETRY_ZONE_OFFSET", c.value);
    const std::int64_t offset = TelemetrySettings::from_environment().zone_offset;
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(format_client_time(late_in_1970, offset), c.text);
  }
  ::unsetenv("VORNW_TELEMETRY_ZONE_OFFSET");

  // Midnight UTC plus 8 hours gives 08:05:09, and the extra 999 microseconds are cut off.
  EXPECT_EQ(format_client_time(sys_days(year{2024} / 3 / 7) + 5min + 9s + 45ms + 999us, 8), "2024-03-07 08:05:09.045");
  // 23:00 on the leap day plus one hour must roll over into March.
  EXPECT_EQ(format_client_time(sys_days(year{2024} / 2 / 29) + 23h, 1), "2024-03-01 00:00:00.000");
  // Before 1970 counts as 1970; huge offsets saturate instead of wrapping.
  EXPECT_EQ(format_client_time(SystemTime(-hours(30)), 0), "1970-01-01 00:00:00.000");
  // The limited second count lies about 292 billion years from 1970, so the leading digits are
  // enough to tell it from a wrapped value.
  EXPECT_EQ(format_client_time(SystemTime(hours(1)), std::numeric_limits<std::int64_t>::max()).substr(0, 3), "292");
  EXPECT_EQ(format_client_time(SystemTime(hours(1)), std::numeric_limits<std::int64_t>::min()).substr(0, 4), "-292");
}

// Case and outer blanks don't matter, but only the four listed words switch it on; a near miss
// such as enabled stays off.
TEST(TelemetryConfig, DebugSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{" TRUE ", true}, {"Yes", true}, {"on", true}, {"1", true},
               {"2", false},     {"enabled", false}, {std::nullopt, false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    set_variable("VORNW_TELEMETRY_DEBUG_LOG", c.value);
    EXPECT_EQ(TelemetrySettings::from_environment().debug_log, c.on);
  }
  ::unsetenv("VORNW_TELEMETRY_DEBUG_LOG");
}

TEST(TelemetryConfig, TruncateCountsCharacters) {
  // This character takes three bytes in UTF-8, so the text has 1800 bytes but 600 characters, and
  // a limit counted in bytes would cut it.
  const std::string han600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "汉";
    return s;
  }();
  EXPECT_EQ(truncate_chars(han600, 600), han600);
  // With 601 characters the text is one over the limit: 597 are kept and three dots bring it to
  // 600.
  const std::string cut = truncate_chars(han600 + "x", 600);
  EXPECT_EQ(code_point_count(cut), 600u);
  EXPECT_TRUE(cut.ends_with("汉..."));
  // The dots are one byte each, so removing three bytes leaves exactly the kept characters.
  EXPECT_EQ(code_point_count(cut.substr(0, cut.size() - 3)), 597u);
  EXPECT_EQ(truncate_chars("short", 240), "short");
}

}  // namespace
}  // namespace vornw::shell
