/*
 * Checks the mask, the report's body and URL, the session summary, the refusal without a token and
 * the property merge. No server is needed, since the one send case ends before its post. The body
 * case sets environment variables for the settings and removes them at its end, so that later
 * cases do not see them.
 */
#include "shell/telemetry/telemetry_report.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/records/json_text.h"

namespace vornw::shell {
namespace {

using nlohmann::json;

TEST(TelemetryMask, KeepsOnlyTheEndsOfLongTexts) {
  // 8 and 9 characters lie on the two sides of the mask's limit, and the last case shows that
  // characters are counted, not bytes.
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"", ""},           {"   ", ""},         {"a", "***"},         {"12345678", "***"},
      {"123456789", "1234***6789"},           {"  123456789 ", "1234***6789"},
      {"玩家名字很长的账号", "玩家名字***长的账号"} /* 9 characters, 27 bytes */,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_sensitive_text(c.text), c.masked);
  }
}

TEST(TelemetryReports, BodyKeysSignAndZoneOffset) {
  ::setenv("VORNW_TELEMETRY_PRIVATE_KEY", "key", 1);
  ::setenv("VORNW_TELEMETRY_ENDPOINT", "http://t.example/base", 1);
  ::setenv("VORNW_TELEMETRY_ZONE_OFFSET", "9", 1);
  // Read after the variables are set. The offset of 9 is there to show that the body's zone_offset
  // stays 8.
  const TelemetrySettings settings = TelemetrySettings::from_environment();
  TelemetrySession session;
  const TelemetryReport report = build_signed_report(settings, session, "ev", json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(report.url, "http://t.example/base/auth/report");
  const std::string text = write_json_value(report.body);
  // The client time follows the clock, so only the text before and after it is compared. The keys
  // come out sorted, "a" before "b", though they were given the other way round.
  EXPECT_TRUE(text.starts_with(R"({"account_id":"","client_time":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","event_name":"ev","properties":{"a":2,"b":1},"sign":")" +
                             telemetry_md5_hex("evkey") + R"(","zone_offset":8})"))
      << text;
  // The check above uses the same function on both sides; this constant ties it to a digest made
  // elsewhere.
  EXPECT_EQ(telemetry_md5_hex("evkey"), /* md5sum */ "87185f36656e8af44ab87388ce67977c");

  EXPECT_EQ(queued_report_url(settings, "http://t.example/base/auth/report"), "http://t.example/base/auth/report");
  // Each entry breaks one condition: no base at all, another path, port or scheme, a space, a line
  // break, and a host that merely begins like the configured one.
  for (const char* foreign : {"-K/etc/passwd", "http://t.example/other/auth/report", "http://t.example:81/base/x",
                              "https://t.example/base/auth/report", "http://t.example/base/a b",
                              "http://t.example/base/x\nurl = http://evil/", "http://t.example.evil/base/"}) {
    SCOPED_TRACE(foreign);
    EXPECT_EQ(queued_report_url(settings, foreign), "http://t.example/base/auth/report");
  }
  for (const char* name : {"VORNW_TELEMETRY_PRIVATE_KEY", "VORNW_TELEMETRY_ENDPOINT", "VORNW_TELEMETRY_ZONE_OFFSET"})
    ::unsetenv(name);
}

TEST(TelemetryReports, SummaryShowsNoToken) {
  TelemetrySession s;
  s.data_up_token = "secret-token-value";
  s.device_id = "0123456789abcdef0123456789abcdef";
  s.super_properties = {{"a", 1}};
  const json summary = telemetry_session_summary(s);
  EXPECT_EQ(summary["has_token"], true);
  EXPECT_EQ(summary["device_id"], "0123***cdef");
  EXPECT_EQ(summary["account_id"], nullptr);
  EXPECT_EQ(summary["super_property_count"], 1);
  EXPECT_EQ(summary["account_property_count"], 0);
  // Searching the whole text finds the token under whatever key it might appear.
  EXPECT_EQ(summary.dump().find("secret"), std::string::npos);
  // A new summary field makes this fail, so that it gets looked at before it reaches the logs.
  EXPECT_EQ(summary.size(), 12u);
}

TEST(TelemetryReports, NoTokenNoPost) {
  TelemetrySession s;
  auto sent = send_signed_report(s, TelemetryReport{json::object(), "http://127.0.0.1:9/auth/report"});
  // Getting the token text, and not a connection error, shows that no post was tried.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "telemetry 尚未获得上报 token。");
}

TEST(TelemetryReports, MergeCountsTheGivenEntries) {
  json::object_t map{{"keep", 1}, {"over", 1}};
  // The count is 2 because the replaced "over" counts as well as the new "gone", whose null is
  // kept as a value.
  EXPECT_EQ(merge_properties(map, json{{"over", 2}, {"gone", nullptr}}), 2u);
  EXPECT_EQ(json(map), json({{"gone", nullptr}, {"keep", 1}, {"over", 2}}));
  EXPECT_EQ(merge_properties(map, json::array({1})), 0u);
  EXPECT_EQ(merge_properties(map, "text"), 0u);
  EXPECT_EQ(map.size(), 3u);
}

}  // namespace
}  // namespace vornw::shell
