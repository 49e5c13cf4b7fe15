/*
 * Checks the curl post on two levels. The reply check and the config text are called directly with
 * literal input, while the fixture tests post to a service they start themselves and then read
 * back what it recorded. A fixture test starts the service first, because its URLs come from it,
 * then overrides curl's folders or time limits where needed, posts, and examines both the returned
 * Result and requests(). Failures are compared as texts, the form in which callers get them.
 */
#include "shell/telemetry/curl_post.h"

#include <gtest/gtest.h>

#include "shell/records/json_text.h"
#include "testkit/support/telemetry/telemetry_test_support.h"

namespace vornw::shell {
namespace {

using nlohmann::json;
using testing::TelemetryTest;

// Value and JSON type both count: -0 parses as the integer 0 and passes, while 0.0 is a float, "0"
// a string and true a boolean. An ERR that is not a string, such as 7, gives way to the fixed
// text.
TEST(TelemetryReply, OnlyTheWholeNumberZeroSucceeds) {
  struct Case {
    const char* reply;
    std::optional<std::string> error;  // none: accepted
  } cases[] = {
      {R"({"RES":0,"MSG":"t"})", std::nullopt},
      {R"({"RES":-0})", std::nullopt},
      {R"({"RES":"0"})", "telemetry server returned non-zero RES"},
      {R"({"RES":0.0})", "telemetry server returned non-zero RES"},
      {R"({"RES":1,"ERR":"refused"})", "refused"},
      {R"({"RES":true})", "telemetry server returned non-zero RES"},
      {R"({"RES":1,"ERR":""})", ""},
      {R"({"ERR":7})", "telemetry server returned non-zero RES"},
      {R"({})", "telemetry server returned non-zero RES"},
      {R"([0])", "telemetry server returned non-zero RES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = parse_server_response(c.reply);
    if (!c.error) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error);
  }
  // The detail after the prefix comes from the JSON library, so only the prefix is compared.
  auto html = parse_server_response("<html><body>502 Bad Gateway</body></html>");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("解析 telemetry 响应失败: ")) << html.error();
}

TEST(TelemetryCurlConfig, HeaderAndBodyArriveByteForByte) {
  EXPECT_EQ(curl_config_text(R"({"a":"q\"b\\n"})", "t\"k"),
            "header = \"Authorization:BEARERt\\\"k\"\n"
            "data-binary = \"{\\\"a\\\":\\\"q\\\\\\\"b\\\\\\\\n\\\"}\"\n");
  // Without a token the header line is left out altogether, not written with an empty value.
  EXPECT_EQ(curl_config_text("{}", std::nullopt), "data-binary = \"{}\"\n");
}

class CurlPostTest : public TelemetryTest {};

TEST_F(CurlPostTest, PostsTheExactWireWithAndWithoutToken) {
  start_service({{"token", "tok"}});
  // The keys are listed out of order on purpose: nlohmann::json sorts them, so alpha goes out
  // first and zeta last. The line break, quote, backslash and non-ASCII character exercise the
  // config quoting on the way.
  const json body = {{"zeta", "名\n\"x\\"}, {"alpha", {{"b", 1}, {"a", 2.5}}}, {"event_name", "init"}};
  auto reply = post_json_with_curl(service_->http_url("/telemetry/sdk_init"), body, std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  auto report = post_json_with_curl(service_->http_url("/telemetry/auth/report"), json{{"event_name", "e"}}, "tok");
  ASSERT_TRUE(report) << report.error();
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  // Compared as text, so key order and spacing count too, not just equal JSON.
  EXPECT_EQ(seen[0]["body"], write_json_value(body));
  EXPECT_EQ(seen[0]["authorization"], nullptr);
  EXPECT_EQ(seen[0]["content_type"], "application/json");
  EXPECT_EQ(seen[1]["authorization"], "BEARERtok");
  EXPECT_EQ(seen[1]["body"], R"({"event_name":"e"})");
}

TEST_F(CurlPostTest, TransportFaultsBecomeErrorTexts) {
  start_service({{"hold_ms", 1500},
                 {"faults",
                  {{{"path", "html"}, {"do", "raw"}, {"status", 502}, {"content_type", "text/html"},
                    {"body", "<html>502 Bad Gateway</html>"}},
                   {{"path", "moved"}, {"do", "redirect"}, {"status", 307}, {"location", "/telemetry/sdk_init"}}}}});
  // The total limit of 0.7 s is shorter than the service's 1500 ms hold, so the held post ends
  // with curl's timeout code 28.
  set_curl_time_limits_for_testing(std::pair<std::string, std::string>{"0.5", "0.7"});
  const json body = {{"event_name", "init"}};

  auto refused = post_json_with_curl("http://127.0.0.1:" + std::to_string(vornw::testing::unused_loopback_port()) + "/", body, std::nullopt);
  ASSERT_FALSE(refused);
  // The code shows twice: once from the exit status and once from curl's own message on standard
  // error.
  EXPECT_TRUE(refused.error().starts_with("telemetry curl 失败，退出码 Some(7): curl: (7) ")) << refused.error();

  auto held = post_json_with_curl(service_->http_url("/telemetry/blackhole/sdk_init"), body, std::nullopt);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().starts_with("telemetry curl 失败，退出码 Some(28): curl: (28) ")) << held.error();

  // Without --fail curl exits with 0 on an HTTP error, so the 502 page counts as a delivered reply
  // and is refused only by parse_server_response.
  auto html = post_json_with_curl(service_->http_url("/telemetry/html"), body, std::nullopt);
  ASSERT_TRUE(html) << html.error();  // the status is not examined
  EXPECT_EQ(*html, "<html>502 Bad Gateway</html>");
  EXPECT_TRUE(parse_server_response(*html).error().starts_with("解析 telemetry 响应失败: "));

  // A 307 asks for the same method and body at the new address, which the last recorded request
  // confirms.
  auto moved = post_json_with_curl(service_->http_url("/telemetry/moved"), body, std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(moved->find("\"RES\""), std::string::npos) << *moved;  // the answer of the new address
  EXPECT_EQ(requests().back()["sub_path"], "sdk_init");
  EXPECT_EQ(requests().back()["body"], R"({"event_name":"init"})");
  EXPECT_EQ(requests().back()["method"], "POST");
}

TEST_F(CurlPostTest, WithoutCurlNothingIsTried) {
  start_service();
  // An empty list hides curl; passing none would bring the real folders back.
  set_curl_folders_for_testing(std::vector<std::filesystem::path>{});
  auto r = post_json_with_curl(service_->http_url("/telemetry/sdk_init"), json::object(), "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未找到 curl，请确认系统 PATH 可访问 curl。");
  EXPECT_TRUE(requests().empty());
}

TEST_F(CurlPostTest, TheTokenNeverReachesTheCommandLineNorAUsersCurlrc) {
  start_service({{"token", "s3cret-token"}, {"hold_ms", 1500}});
  record_curl();
  // A user's .curlrc that would print every header and send everything elsewhere.
  ::setenv("CURL_HOME", box_.root().c_str(), 1);
  // The proxy points at a port nobody listens on, so the first post could not succeed if curl read
  // this file.
  vornw::testing::put(box_.root() / ".curlrc",
                      "verbose\nproxy = http://127.0.0.1:" + std::to_string(vornw::testing::unused_loopback_port()) + "\n");
  const std::string url = service_->http_url("/telemetry/auth/report");
  auto ok = post_json_with_curl(url, json{{"event_name", "e"}}, "s3cret-token");
  ASSERT_TRUE(ok) << ok.error();

  // Shortened only after the first post, whose command line is expected to show the limits 2 and
  // 5. A failing post is needed because standard error reaches the caller only in an error text.
  set_curl_time_limits_for_testing(std::pair<std::string, std::string>{"0.5", "0.7"});
  auto held = post_json_with_curl(service_->http_url("/telemetry/blackhole/auth/report"), json{{"event_name", "e"}},
                                  "s3cret-token");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().find("s3cret-token"), std::string::npos) << held.error();
  EXPECT_EQ(held.error().find("Authorization"), std::string::npos) << held.error();

  const std::string argv = curl_argv();
  EXPECT_EQ(argv.find("s3cret-token"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("event_name"), std::string::npos) << argv;
  EXPECT_TRUE(argv.starts_with("--version\n-q --silent --show-error --location --connect-timeout 2 --max-time 5 "
                               "--request POST --header Content-Type: application/json -K - --url " + url + "\n"))
      << argv;
  // Shows that the token did travel on standard input, so its absence from argv does not come from
  // having been dropped.
  EXPECT_NE(curl_stdin().find("Authorization:BEARERs3cret-token"), std::string::npos);
  EXPECT_EQ(requests()[0]["authorization"], "BEARERs3cret-token");
}

}  // namespace
}  // namespace vornw::shell
