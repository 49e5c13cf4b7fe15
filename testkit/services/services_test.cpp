// The services double against the real curl program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/services/canonical_json.h"
#include "testkit/services/harness.h"

namespace vornw::testkit {
namespace {

using nlohmann::json;

// Pins the byte form that the telemetry double compares raw request bodies with: sorted keys at
// each level, no blanks, control characters escaped, other UTF-8 text left as it is.
TEST(CanonicalJson, WritesTheWireForm) {
  struct Case {
    json value;
    std::string expected;
  };
  // Keys sort by byte value, not by word: "app_version" comes before "appid" because the
  // underscore (0x5f) is lower than "i" (0x69). The largest unsigned 64-bit number must come out
  // whole, not as a floating-point value.
  const Case cases[] = {
      {json::parse(R"({"b":1,"a":{"y":true,"x":null}})"), R"({"a":{"x":null,"y":true},"b":1})"},
      {json{{"app_version", 1}, {"appid", 2}}, R"({"app_version":1,"appid":2})"},
      {json{{"t", "a/b\"c\\d\n\t\x1f"}}, "{\"t\":\"a/b\\\"c\\\\d\\n\\t\\u001f\"}"},
      {json{{"t", "中文"}}, "{\"t\":\"中文\"}"},
      {json{{"n", -5}, {"u", 18446744073709551615ull}}, R"({"n":-5,"u":18446744073709551615})"},
      {json::array({1, "x", json::object()}), R"([1,"x",{}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.expected) << c.expected;
}

// Signs below were computed with md5sum, apart from any code of this repository.
json init_body() {
  // The sign is the MD5 of game_id, channel, device_id, event_name, client_time and the key joined
  // without separators: "100882" "vorn_platform_100882" "dev-1" "init" "1700000000000" "k123".
  // Changing one of these, or the key in start(), needs a new sign; the other members aren't
  // covered by it.
  return json::parse(
      R"({"account_id":"","app_version":"1.0.0","channel":"vorn_platform_100882",)"
      R"("client_time":1700000000000,"device_id":"dev-1","device_model":"Windows",)"
      R"("disk":"30/200","event_name":"init","game_id":100882,"install_time":5,)"
      R"("manufacturer":"Intel","normal_account":"","os":"PC_lanucher","os_version":"Win7 ",)"
      R"("ram":"1.2/4","report_server":1,"sdk_version":"1.0",)"
      R"("sign":"e3028ee63f8ae939a91e7a1459d182eb"})");
}

// The textual client_time makes this a kind 4 report, whose sign covers only the event name and
// the key ("ev1k123"). The four identity properties must be present as text, though they may be
// empty.
json report_body(const std::string& sign) {
  return json{{"account_id", ""},
              {"client_time", "2024-05-01 09:04:05.007"},
              {"event_name", "ev1"},
              {"properties", {{"guid", ""}, {"role_id", ""}, {"role_lv", ""}, {"uid", ""}}},
              {"sign", sign},
              {"zone_offset", 8}};
}

class ServicesDoubleTest : public ::testing::Test {
 protected:
  // Sets no "client", so the double applies the checks of its default client, which expect the
  // disk and ram texts of init_body().
  void start(json faults = json::array()) {
    double_ = std::make_unique<ServicesDouble>(
        dir_.path() / "services",
        json{{"telemetry", {{"sign_key", "k123"}, {"token", "tok-A"}, {"faults", faults}}}});
  }

  // Posts with curl; returns curl's exit code, and the body and status in `out`.
  ChildRun post(const std::string& url, const std::string& body,
                std::vector<std::string> extra = {}) {
    // The body goes to standard output and -w adds a newline and the status after it, so `out`
    // reads like "<body>\n200". An empty body still leaves the leading newline.
    std::vector<std::string> argv = {
        "curl",           "-sS", "-o",   "-",  "-w",
        "\n%{http_code}", "-X",  "POST", "-H", "Content-Type: application/json",
        "--data-binary",  body};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run_child(argv);
  }

  std::string url(const std::string& path) { return double_->http_url("/telemetry/" + path); }

  // Members are destroyed in reverse order, so the double goes before the folder that holds its
  // files.
  TempDir dir_;
  std::unique_ptr<ServicesDouble> double_;
};

TEST_F(ServicesDoubleTest, IssuesATokenAndChecksAuthorizationAndSigns) {
  start();
  // The init has to come first: it makes tok-A the current token, and until then each report would
  // fail with "bad authorization".
  auto init = post(url("sdk_init"), init_body().dump());
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, "{\"MSG\":\"tok-A\",\"RES\":0}\n200");

  struct Case {
    const char* what;
    std::string sign;
    std::vector<std::string> headers;
    bool accepted;
  };
  // Each refused case differs from the accepted one in a single point, so its refusal can be put
  // down to that point. The token follows "BEARER" directly, without a blank.
  const Case cases[] = {
      {"right token and sign",
       "466fa4f190a16159abc0a1b06f15f04d",
       {"-H", "Authorization:BEARERtok-A"},
       true},
      {"no authorization", "466fa4f190a16159abc0a1b06f15f04d", {}, false},
      {"a blank before the token",
       "466fa4f190a16159abc0a1b06f15f04d",
       {"-H", "Authorization:BEARER tok-A"},
       false},
      {"stale token",
       "466fa4f190a16159abc0a1b06f15f04d",
       {"-H", "Authorization:BEARERtok-B"},
       false},
      {"wrong sign",
       "d41d8cd98f00b204e9800998ecf8427e",
       {"-H", "Authorization:BEARERtok-A"},
       false},
  };
  for (const auto& c : cases) {
    auto run = post(url("auth/report"), report_body(c.sign).dump(), c.headers);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Keys are written in order, so a refusal starts with "ERR" and can't match the prefix of an
    // accepted reply.
    EXPECT_EQ(run.out.starts_with("{\"RES\":0}"), c.accepted) << c.what << ": " << run.out;
  }
  auto journal = double_->journal("telemetry");
  // One init plus five reports, in sending order: entry 1 is the accepted report and entry 5 the
  // one with the wrong sign.
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[0]["kind"], 1);
  EXPECT_TRUE(journal[0]["problems"].empty());
  EXPECT_TRUE(journal[0]["authorization"].is_null());
  EXPECT_EQ(journal[1]["kind"], 4);
  EXPECT_TRUE(journal[1]["problems"].empty());
  EXPECT_EQ(journal[5]["problems"][0], "bad sign");
}

TEST_F(ServicesDoubleTest, RefusesBodiesThatAreNotInWireForm) {
  start();
  ASSERT_EQ(post(url("sdk_init"), init_body().dump()).exit_code, 0);
  json spaced = init_body();
  // Same members and a valid sign, but indented, so only the comparison of the raw bytes can
  // refuse it.
  const std::string pretty = spaced.dump(1);
  json extra = init_body();
  extra["height"] = 768;
  json wrong_type = init_body();
  wrong_type["game_id"] = "100882";
  for (const auto& body : {pretty, extra.dump(), wrong_type.dump()}) {
    auto run = post(url("sdk_init"), body);
    EXPECT_TRUE(run.out.starts_with("{\"ERR\":\"request refused")) << run.out;
  }
  auto with_auth = post(url("sdk_init"), init_body().dump(), {"-H", "Authorization:BEARERtok-A"});
  // The body is valid and the token is the current one; an init is still refused for carrying the
  // header at all.
  EXPECT_TRUE(with_auth.out.starts_with("{\"ERR\"")) << with_auth.out;
  EXPECT_EQ(double_->journal().back()["problems"][0], "authorization on init");
}

TEST_F(ServicesDoubleTest, PlaysScriptedFaults) {
  start(json::parse(R"([
    {"path":"sdk_init","skip":1,"times":1,"do":"raw","status":500,"body":"{\"RES\":0,\"MSG\":\"t\"}"},
    {"path":"auth/report","event_name":"html","do":"raw","content_type":"text/html","body":"<html>busy</html>"},
    {"path":"auth/report","event_name":"cut","do":"truncate","body":"{\"RES\":0,"},
    {"path":"auth/report","event_name":"slow","delay_ms":1500},
    {"path":"auth/report","event_name":"moved","do":"redirect","location":"/telemetry/elsewhere"},
    {"path":"auth/report","event_name":"stall","do":"stall"},
    {"path":"auth/report","event_name":"drop","do":"drop"}
  ])"));
  // With skip 1 and times 1, the first init passes, the second gets the scripted 500 and the third
  // is answered normally again.
  const std::string body = init_body().dump();
  EXPECT_EQ(post(url("sdk_init"), body).out, "{\"MSG\":\"tok-A\",\"RES\":0}\n200");
  EXPECT_EQ(post(url("sdk_init"), body).out, "{\"RES\":0,\"MSG\":\"t\"}\n500");
  EXPECT_EQ(post(url("sdk_init"), body).out, "{\"MSG\":\"tok-A\",\"RES\":0}\n200");

  auto report = [&](const std::string& event, std::vector<std::string> extra = {}) {
    // The sign is wrong on purpose: a fault that sends its own reply comes before the refusal for
    // problems, so the sign doesn't matter here.
    json b = report_body("x");
    b["event_name"] = event;
    return post(url("auth/report"), b.dump(), extra);
  };
  EXPECT_EQ(report("html").out, "<html>busy</html>\n200");
  auto cut = report("cut");
  EXPECT_EQ(cut.exit_code, 18) << cut.err;  // partial transfer
  EXPECT_TRUE(cut.out.starts_with("{\"RES\":0,")) << cut.out;
  // The reply is due after 1500 ms but curl gives up after 500 ms; 28 is its exit code for a
  // timeout.
  EXPECT_EQ(report("slow", {"--max-time", "0.5"}).exit_code, 28);
  EXPECT_EQ(report("stall", {"--max-time", "0.5"}).exit_code, 28);  // no answer within the client's limit
  auto drop = report("drop");
  EXPECT_EQ(drop.exit_code, 18) << drop.err;  // headers, then closed before the body
  EXPECT_EQ(drop.out, "\n200");
  // -D - puts the response headers on standard output too. Without -L curl doesn't follow the
  // redirect, so the 302 itself stays visible.
  auto moved = report("moved", {"-D", "-"});
  EXPECT_NE(moved.out.find("302"), std::string::npos);
  EXPECT_NE(moved.out.find("Location: /telemetry/elsewhere"), std::string::npos) << moved.out;
}

TEST_F(ServicesDoubleTest, ServesHttpsWithTheTestAuthority) {
  start();
  const std::string https = double_->https_url("/telemetry/sdk_init");
  auto trusted = post(https, init_body().dump(), {"--cacert", double_->ca_file().string()});
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "{\"MSG\":\"tok-A\",\"RES\":0}\n200");
  // With no usable authority curl fails in the TLS handshake, before it sends the request. The
  // last journal entry is therefore still that of the first call.
  auto untrusted =
      post(https, init_body().dump(), {"--capath", "/nonexistent", "--cacert", "/dev/null"});
  EXPECT_NE(untrusted.exit_code, 0);
  EXPECT_EQ(double_->journal().back()["listener"], "https");
}

TEST_F(ServicesDoubleTest, TakesANewScenarioWhileRunning) {
  start();
  double_->set_scenario(json{
      {"telemetry",
       {{"sign_key", "k123"},
        {"token", "tok-B"},
        {"faults",
         {{{"path", "sdk_init"}, {"times", 1}, {"do", "reject"}, {"res", 7}, {"err", "busy"}}}}}}});
  // A "reject" is a refusal inside the reply body; the HTTP status stays 200. It applies once, so
  // the next init gets the new token.
  EXPECT_EQ(post(url("sdk_init"), init_body().dump()).out, "{\"ERR\":\"busy\",\"RES\":7}\n200");
  EXPECT_EQ(post(url("sdk_init"), init_body().dump()).out, "{\"MSG\":\"tok-B\",\"RES\":0}\n200");

  // A stalled request ends with 504 once the scenario is replaced; the new one answers.
  const json stalled = {{"telemetry", {{"sign_key", "k123"}, {"token", "tok-C"},
                                       {"faults", {{{"path", "sdk_init"}, {"do", "stall"}}}}}}};
  double_->set_scenario(stalled);
  ChildRun held;
  // post() blocks until curl exits, so the held request needs its own thread. The loop waits for
  // the third telemetry entry: two inits came before, and the journal carries on across scenarios.
  std::thread client([&] { held = post(url("sdk_init"), init_body().dump(), {"--max-time", "60"}); });
  while (double_->journal("telemetry").size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double_->set_scenario(json{{"telemetry", {{"sign_key", "k123"}, {"token", "tok-C"}}}});
  // Joining first makes it valid to read `held`, which the other thread writes.
  client.join();
  EXPECT_EQ(held.out, "\n504");
  EXPECT_EQ(post(url("sdk_init"), init_body().dump()).out, "{\"MSG\":\"tok-C\",\"RES\":0}\n200");
}

}  // namespace
}  // namespace vornw::testkit
