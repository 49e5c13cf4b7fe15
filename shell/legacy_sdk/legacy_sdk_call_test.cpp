/*
 * Drives legacy_sdk_call end to end against a local services double and checks three things: the
 * reply or error text, the requests the double received, and the log entries written. One double
 * runs for the whole suite, while settings, sandbox and scenario are renewed for each test. A test
 * sets a scenario, makes calls through the fixture, then reads the journal or the logs. Because
 * the journal keeps growing across scenarios, tests note its size beforehand and index from there;
 * the log directory belongs to one test's sandbox, so log counts are absolute.
 */
#include "shell/legacy_sdk/legacy_sdk_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_sdk/http_client.h"
#include "shell/legacy_sdk/sdk_settings.h"
#include "shell/linknode/linknode.h"
#include "testkit/support/legacy_sdk/services_double_for_testing.h"

namespace vornw::shell {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Shared by the double's scenario and the client's settings, so both sides work with the same
// keys.
const json kKeys = {{"merchant_id", "100234"},
                    {"signing_key", "TestSigningKey000000001"},
                    {"role_query_key", "ABCDEF-0123456789-0123456789ABCDEF"}};

// Faults is a list of rules that replace the normal answer, and msg maps a request path to the MSG
// object to answer with. The keys go into every scenario, since each one is set as a whole.
json scenario(json faults = json::array(), json msg = json::object()) {
  json section = kKeys;
  section["faults"] = std::move(faults);
  section["msg"] = std::move(msg);
  return {{"account_sdk", section}};
}

// The double for every test of the suite (one process), the sandbox per test.
class LegacySdkCallTest : public ::testing::Test {
 protected:
  // The double has to be started before get can hand out its address; the tests then share that
  // pointer.
  static void SetUpTestSuite() {
    testing::SuiteServicesDouble::start(scenario());
    double_ = &testing::SuiteServicesDouble::get();
  }
  static void TearDownTestSuite() { testing::SuiteServicesDouble::stop(); }
  // Puts back the plain scenario first, because the previous test may have left faults in the
  // shared double. All three base addresses lead to that double; only the role query goes over
  // plain http.
  void SetUp() override {
    double_->set_scenario(scenario());
    AccountSdkSettings& settings = settings_;
    settings.merchant_id = kKeys["merchant_id"];
    settings.signing_key = kKeys["signing_key"];
    settings.role_query_key = kKeys["role_query_key"];
    settings.sdk_base_url = double_->https_url("/account/");
    settings.role_query_base_url = double_->http_url("/account/");
    settings.pages_base_url = double_->https_url("/account/");
    // The https listener's certificate is checked against this CA file. The setting is static in
    // HttpClient, which is why TearDown has to clear it.
    HttpClient::set_ca_file_for_testing(double_->ca_file().string());
    reset_log_writer_for_testing();
    ::setenv("VORNW_LOG_DIR", (box_.root() / "logs").c_str(), 1);
    // A process-wide override, given back in TearDown with the log writer and the CA file so that
    // nothing carries over to another suite.
    set_debug_switch_for_testing(true);
  }
  void TearDown() override {
    set_debug_switch_for_testing(std::nullopt);
    reset_log_writer_for_testing();
    HttpClient::set_ca_file_for_testing(std::nullopt);
  }

  // The reply in its value form, as the front end reads it.
  Result<json> call(const std::string& op, json payload) {
    // Goes through the public entry point, so preparation and failure logging are part of what
    // every test exercises.
    auto reply = legacy_sdk_call(settings_, Request{op, std::move(payload)});
    if (!reply) return fail(reply.error());
    return to_json_value(*reply);
  }

  AccountSdkSettings settings_;

  std::vector<json> logs(const std::string& category) { return testing::log_entries_for_testing(category); }

  // All account_sdk requests so far in arrival order, including those of earlier tests. Setting a
  // new scenario does not empty it, so compare with a size taken before the call.
  std::vector<json> requests() { return double_->journal("account_sdk"); }

  // Static because SetUpTestSuite runs before any fixture object exists; box_ below is a plain
  // member and so is new for each test.
  static testkit::ServicesDouble* double_;
  Sandbox box_;
};
testkit::ServicesDouble* LegacySdkCallTest::double_ = nullptr;

// Runs each operation once on good input and pins down the exact set of reply keys and the exact
// sequence of requests.
TEST_F(LegacySdkCallTest, NineOperationsReachTheDoubleSigned) {
  const std::size_t before = requests().size();
  struct Case {
    const char* op;
    json payload;
    std::vector<std::string> paths;  // requests sent, in order
    std::vector<std::string> keys;   // reply keys besides the three always there
  } cases[] = {
      {"sms", {{"phone", 13800138000LL}}, {"sdk/MeXg2bp"}, {"msg"}},
      {"pebble", {{"login_result", "username=bob&time=1&fcm=0&uid=9&token=t"}},
       {"sdk/mini/client/usrlogin.pebble"}, {"login_result", "msg", "ticket_hash"}},
      {"phone", {{"phone", "13800138000"}, {"sms_code", "123456"}},
       {"sdk/v2/captcha.login", "sdk/checkoutpaylimit"}, {"msg", "profile", "ticket_hash"}},
      {"roles", {{"account_id", "acc 1"}, {"game_id", 82}}, {"api/query/role"}, {"msg"}},
      {"sns-url", {{"provider", "qq"}}, {}, {"url"}},
      {"profile", {{"username", " alice "}}, {"sdk/checkoutpaylimit"}, {"msg"}},
      {"password", {{"username", " alice "}, {"password", "secret"}},
       {"sdk/v2/normal.login", "sdk/checkoutpaylimit"}, {"msg", "profile", "ticket_hash"}},
      {"assist-url", {{"kind", "register"}}, {}, {"url"}},
      {"third-party", {{"provider", "wechat"}, {"callback_token", " R1 | T1 | carol "}},
       {"sdk/checkoutpaylimit"}, {"account_id", "msg", "rcode", "ticket", "username"}},
  };
  // Where the next case's requests start in the journal; moved forward after each case.
  std::size_t seen = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto reply = call(c.op, c.payload);
    ASSERT_TRUE(reply) << reply.error();
    // A json object iterates in key order, so this list comes out sorted and only the expected one
    // needs sorting. Comparing whole lists also catches a key that should be absent, such as msg
    // for sns-url.
    std::vector<std::string> keys;
    for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected = c.keys;
    for (const char* k : {"device_code", "inner_source", "netbar"}) expected.push_back(k);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ((*reply)["inner_source"], "vorn");
    const auto journal = requests();
    // An assertion, because the loop below indexes the journal by this count. It fails on an extra
    // request as well as on a missing one, which is how sns-url and assist-url are shown to send
    // nothing.
    ASSERT_EQ(journal.size(), seen + c.paths.size());
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      const json& entry = journal[seen + i];
      EXPECT_EQ(entry["sub_path"], c.paths[i]);
      // The double notes what it finds wrong with a request; an empty list means it accepted the
      // request as built.
      EXPECT_EQ(entry["problems"], json::array()) << entry.dump();
      EXPECT_EQ(entry["user_agent"], "Vorn.net/1.0");
    }
    seen = journal.size();
  }
  const auto journal = requests();
  // Offsets follow the order of the cases, with two requests for each login: sms 0, pebble 1,
  // phone 2 and 3, roles 4, profile 5, password 6 and 7, third-party 8. Adding or moving a case
  // shifts them.
  const auto body = [&](std::size_t i) { return json::parse(journal[before + i]["body"].get<std::string>()); };
  // profile keeps the name's blanks; password and its follow-up trim it.
  EXPECT_EQ(body(5)["AccountName"], " alice ");
  EXPECT_EQ(body(6)["AccountName"], "alice");
  EXPECT_EQ(body(7)["AccountName"], "alice");
  EXPECT_EQ(body(2)["Phone"], "13800138000");
  EXPECT_EQ(journal[before + 4]["query"]["userid"], "acc 1");
  // The payload held the number 82, and the query carries its decimal text.
  EXPECT_EQ(journal[before + 4]["query"]["gameid"], "82");
  EXPECT_EQ(body(8)["AccountName"], "carol");
}

// Checks where the values in a reply come from, including the fallbacks for a missing username and
// a missing token.
TEST_F(LegacySdkCallTest, RepliesCarryTicketsAndPageAddresses) {
  auto third = call("third-party", {{"provider", "wechat"}, {"callback_token", " R1 | T1 | carol "}});
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["ticket"], "T1");
  EXPECT_EQ((*third)["rcode"], "R1");
  EXPECT_EQ((*third)["username"], "carol");
  EXPECT_EQ((*third)["account_id"], "wechat-ce499dea30cfce");  // md5sum of "T1"

  // Two pieces are enough. The username is then present but empty, and with no name to ask about
  // there is no query and no msg.
  auto two = call("third-party", {{"provider", "qq"}, {"callback_token", "R|T1"}});
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ((*two)["username"], "");
  EXPECT_FALSE(two->contains("msg"));

  // An empty AccessToken must not hide the Token beside it.
  double_->set_scenario(scenario(json::array(), {{"sdk/v2/normal.login", {{"AccessToken", ""}, {"Token", "abc"}}}}));
  const std::size_t before = requests().size();
  auto login = call("password", {{"username", "bob"}, {"password", "x"}});
  ASSERT_TRUE(login) << login.error();
  // The hash is the first 14 hex digits of the MD5.
  EXPECT_EQ((*login)["ticket_hash"], "900150983cd24f");  // md5sum of "abc"
  // The login and its pay-limit follow-up.
  EXPECT_EQ(requests().size(), before + 2);

  // A successful login whose MSG has neither token field: one request more, so the total goes from
  // 2 to 3.
  double_->set_scenario(scenario(json::array(), {{"sdk/v2/normal.login", {{"AccountID", "1"}}}}));
  auto tokenless = call("password", {{"username", "bob"}, {"password", "x"}});
  ASSERT_TRUE(tokenless) << tokenless.error();
  EXPECT_FALSE(tokenless->contains("ticket_hash"));
  EXPECT_EQ(requests().size(), before + 3);  // no pay-limit follow-up

  // The page address is the built-in one with values from the source config added as its query.
  auto page = call("assist-url", {{"kind", "forgot-password"}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["url"], double_->https_url("/account/views/rspassword.jsp?ctco=platform&co=893761"));
}

TEST_F(LegacySdkCallTest, AFailedFollowUpKeepsTheLogin) {
  // The fault is tied to the follow-up's path, so the login before it still gets its normal
  // answer.
  double_->set_scenario(scenario({{{"path", "sdk/checkoutpaylimit"}, {"do", "raw"}, {"status", 500}, {"body", "x"}}}));
  auto reply = call("password", {{"username", "bob"}, {"password", "x"}});
  ASSERT_TRUE(reply) << reply.error();
  // The key is left out entirely, not set to null.
  EXPECT_FALSE(reply->contains("profile"));
  const auto warnings = logs("sdk.direct.profile");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "登录已完成，但账号信息查询失败，角色信息可能不可用。");
  EXPECT_EQ(warnings[0]["details"]["error"], "SDK 返回 HTTP 500 Internal Server Error");
}

// Matches one exact error text to each way of failing: bad payloads, bad overrides in
// linknode.cfg, and bad answers from the service.
TEST_F(LegacySdkCallTest, FailureTexts) {
  const std::string port = std::to_string(double_->http_port());
  // The payload and override rows fail before a request is sent; the others need a fault. A fault
  // without a path applies whatever address is called. The two linknode rows spell section and key
  // in mixed case, yet the error names the key in the code's own spelling.
  struct Case {
    const char* name;
    std::string op;
    json payload;
    json faults;
    std::string linknode;
    std::string error;
  } cases[] = {
      {"unknown operation", "SMS", {{"phone", "13800138000"}}, {}, "", "不支持的 SDK 操作：SMS"},
      {"blank phone", "sms", {{"phone", "  "}}, {}, "", "缺少参数：phone"},
      {"bad phone before code", "phone", {{"phone", "2380013800"}, {"sms_code", "12a"}}, {}, "",
       "请输入有效的 11 位手机号"},
      {"short code", "phone", {{"phone", "13800138000"}, {"sms_code", "12345"}}, {}, "", "请输入 6 位短信验证码"},
      {"long code", "phone", {{"phone", "13800138000"}, {"sms_code", "1234567"}}, {}, "", "请输入 6 位短信验证码"},
      {"letter in code", "phone", {{"phone", "13800138000"}, {"sms_code", "12345a"}}, {}, "", "请输入 6 位短信验证码"},
      {"assist without kind", "assist-url", json::object(), {}, "", "不支持的账号页面"},
      {"provider", "third-party", {{"provider", "QQ"}, {"callback_token", "a|b"}}, {}, "", "第三方登录类型无效"},
      {"denied", "third-party", {{"provider", "qq"}, {"rcode", "access_denied"}, {"callback_token", "a|b"}}, {}, "",
       "第三方授权失败，请重新登录"},
      {"ticket shape", "third-party", {{"provider", "qq"}, {"callback_token", "a| |c|d|e"}}, {}, "",
       "第三方回调票据格式错误"},
      {"sns provider", "sns-url", {{"provider", "wx"}}, {}, "", "不支持的第三方登录类型"},
      {"ftp override", "password", {{"username", "a"}, {"password", "b"}}, {},
       "[webURL]\nnormallogin = ftp://127.0.0.1/x\n", "linknode.cfg NormalLogin 必须是 HTTP(S) 地址"},
      {"not a URL", "password", {{"username", "a"}, {"password", "b"}}, {}, "[WebUrl]\nNormalLogin=not a url\n",
       "linknode.cfg NormalLogin 地址无效"},
      {"502", "sms", {{"phone", "13800138000"}}, {{{"do", "raw"}, {"status", 502}, {"body", "{}"}}}, "",
       "SDK 返回 HTTP 502 Bad Gateway"},
      {"unknown status", "sms", {{"phone", "13800138000"}}, {{{"do", "raw"}, {"status", 299 + 300}, {"body", "{}"}}},
       "", "SDK 返回 HTTP 599 <unknown status code>"},
      {"HTML body", "sms", {{"phone", "13800138000"}},
       {{{"do", "raw"}, {"content_type", "text/html"}, {"body", "<html></html>"}}}, "", "SDK 响应不是有效 JSON"},
      {"RES 0.0", "sms", {{"phone", "13800138000"}}, {{{"do", "raw"}, {"body", R"({"RES":0.0})"}}}, "",
       "SDK 返回格式错误：缺少 RES"},
      {"RES with a blank", "sms", {{"phone", "13800138000"}}, {{{"do", "raw"}, {"body", R"({"RES":"0 "})"}}}, "",
       "SDK 返回格式错误：缺少 RES"},
      {"RES missing", "sms", {{"phone", "13800138000"}}, {{{"do", "raw"}, {"body", R"({"MSG":1})"}}}, "",
       "SDK 返回格式错误：缺少 RES"},
      {"RES +5, empty ERR", "sms", {{"phone", "13800138000"}}, {{{"do", "raw"}, {"body", R"({"RES":"+5","ERR":""})"}}},
       "", "SDK 错误 5：请求未成功"},
      {"ERR a number", "sms", {{"phone", "13800138000"}}, {{{"do", "raw"}, {"body", R"({"RES":7,"ERR":42})"}}}, "",
       "SDK 错误 7：42"},
      {"828 on a login", "password", {{"username", "a"}, {"password", "b"}},
       {{{"do", "raw"}, {"body", R"({"RES":828,"MSG":{}})"}}}, "", "SDK 错误 828：请求未成功"},
      {"roles on the partner channel", "roles", json::object(), {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows written with {} hold a null json, while the scenario wants a list.
    double_->set_scenario(scenario(c.faults.is_null() ? json::array() : c.faults));
    std::string linknode = c.linknode;
    // Written for every row, even when empty, so that the override of an earlier row does not stay
    // in force.
    box_.write("program/linknode.cfg", linknode);
    // This row needs a partner source.cfg, so it is handled apart. Its empty payload shows that
    // the channel is refused before account_id is asked for, and the blanks and capitals show how
    // loosely the channel is matched.
    if (c.op == "roles") {
      box_.write("program/source.cfg", "[Source]\nSourceType= PEBBLE \n");
      EXPECT_EQ(call(c.op, c.payload).error(), "Pebble 渠道未配置专用角色查询，不允许使用官服账号查询角色。");
      // Removed again so that a row added later runs on the normal channel.
      std::filesystem::remove(box_.program() / "source.cfg");
      continue;
    }
    auto r = call(c.op, c.payload);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // The first entry comes from the first row. Comparing the whole details object proves that the
  // phone in the payload was not logged with it.
  const auto failed = logs("sdk.direct.failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["details"], (json{{"error", "不支持的 SDK 操作：SMS"}, {"operation", "SMS"}}));
}

// Checks the same_host_https rule through a real call: which redirects go on, with which method
// and body, and which end the exchange.
TEST_F(LegacySdkCallTest, RedirectsStayOnTheSdkHostOverHttps) {
  const std::string same = double_->https_url("/account/sdk/MeXg2bp");
  // Reaches the same https listener under another name, localhost in place of 127.0.0.1. If it
  // were followed, the request would show up in the journal, so the refusal must come from
  // comparing hosts.
  const std::string other_host =
      "https://localhost:" + std::to_string(double_->https_port()) + "/account/sdk/MeXg2bp";
  const std::string refused = "客户端无法连接 SDK：refused a redirect to another host or scheme";
  // An error of "*" leaves the call's result unjudged; for the 303 row only the requests that
  // arrived matter.
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::string error;                 // "" for success
    std::vector<std::string> methods;  // what reached the double
  } cases[] = {
      {"307 to its own origin sends the body again", 307, same, "", {"POST", "POST"}},
      {"308 to its own origin", 308, same, "", {"POST", "POST"}},
      {"307 to plain http", 307, double_->http_url("/account/sdk/MeXg2bp"), refused, {"POST"}},
      {"307 to another host", 307, other_host, refused, {"POST"}},
      {"302 to plain http", 302, double_->http_url("/account/sdk/MeXg2bp"), refused, {"POST"}},
      {"302 to another host", 302, other_host, refused, {"POST"}},
      {"302 to another scheme", 302, "ftp://127.0.0.1/x", refused, {"POST"}},
      {"303 on its own host goes on without the body", 303, same, "*", {"POST", "GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With times set to 1 only the first request is redirected; the second one, to the same path,
    // gets the normal answer instead of looping.
    double_->set_scenario(scenario(json::array(
        {{{"path", "sdk/MeXg2bp"}, {"times", 1}, {"do", "redirect"}, {"status", c.status}, {"location", c.location}}})));
    const std::size_t before = requests().size();
    auto r = call("sms", {{"phone", "13800138000"}});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else if (c.error != "*") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    const auto journal = requests();
    // For a refused redirect the count stays at one, which shows that the client stopped before
    // contacting the target.
    ASSERT_EQ(journal.size(), before + c.methods.size());
    for (std::size_t i = 0; i < c.methods.size(); ++i) {
      EXPECT_EQ(journal[before + i]["method"], c.methods[i]) << i;
      // Each request has to arrive at the listener that took the first one.
      EXPECT_EQ(journal[before + i]["listener"], journal[before]["listener"]) << i;
    }
    // 307 and 308 must repeat the POST with an identical body.
    if (c.methods.size() == 2 && c.methods[1] == "POST") {
      EXPECT_EQ(journal[before + 1]["body"], journal[before]["body"]);
    }
    // 303 turns the POST into a GET, and the body must not travel with it.
    if (c.methods.size() == 2 && c.methods[1] == "GET") {
      EXPECT_EQ(journal[before + 1]["body"], "");
    }
  }
}

// 828 and 829 count as success for the profile query, as a number or as text, and so does a plain
// "0". FailureTexts holds the counterpart, where 828 on a password login is an error.
TEST_F(LegacySdkCallTest, PayLimitAcceptsItsOwnCodes) {
  for (const char* body : {R"({"RES":828,"MSG":{"limit":1}})", R"({"RES":"829","MSG":{"limit":1}})",
                           R"({"RES":"0","MSG":{"limit":1}})"}) {
    SCOPED_TRACE(body);
    double_->set_scenario(scenario({{{"do", "raw"}, {"body", body}}}));
    auto r = call("profile", {{"username", "a"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["msg"], (json{{"limit", 1}}));
  }
}

TEST_F(LegacySdkCallTest, OverridesAndLogs) {
  // A lower-case key with blanks, in a lower-case section, overrides the address;
  // an empty value keeps the built-in one.
  box_.write("program/linknode.cfg",
             fmt::format("[weburl]\n captchalogin = {}\nNormalLogin=\n", double_->http_url("/account/sdk/v2/captcha.login?x=1")));
  // Five requests follow from these three calls: a login and a follow-up each for phone and
  // password, then one role query. The log indexes below rely on that order: 0 is the phone login,
  // 2 the password login, 4 the role query.
  auto phone = call("phone", {{"phone", "13800138000"}, {"sms_code", "123456"}});
  ASSERT_TRUE(phone) << phone.error();
  auto password = call("password", {{"username", "a"}, {"password", "b"}});
  ASSERT_TRUE(password) << password.error();
  auto roles = call("roles", {{"account_id", "a"}, {"game_id", "82"}});
  ASSERT_TRUE(roles) << roles.error();
  const auto sent = logs("sdk.direct.request");
  ASSERT_EQ(sent.size(), 5u);
  // The override contained a port and "?x=1", and the logged endpoint has neither.
  EXPECT_EQ(sent[0]["details"], (json{{"endpoint", "http://127.0.0.1/account/sdk/v2/captcha.login"},
                                      {"inner_source", "vorn"},
                                      {"method", "POST"},
                                      {"transport", "client-direct"}}));
  // The empty NormalLogin entry did not replace the built-in https address.
  EXPECT_EQ(sent[2]["details"]["endpoint"], "https://127.0.0.1/account/sdk/v2/normal.login");
  EXPECT_EQ(sent[4]["details"]["method"], "GET");
  // Logged as null, because the role query passes no inner_source.
  EXPECT_EQ(sent[4]["details"]["inner_source"], nullptr);
  const auto answered = logs("sdk.direct.response");
  ASSERT_EQ(answered.size(), 5u);
  EXPECT_EQ(answered[0]["details"]["http_status"], 200);
  EXPECT_EQ(answered[0]["details"]["res"], 0);
  EXPECT_TRUE(answered[0]["details"]["elapsed_ms"].is_number());
  // No secret reaches the log.
  const std::string file = Sandbox::read(*current_log_file_path());
  // The two keys are searched for in the raw file, so a leak in any field or message would be
  // found.
  EXPECT_EQ(file.find("TestSigningKey"), std::string::npos);
  EXPECT_EQ(file.find("ABCDEF-0123456789"), std::string::npos);

  // A non-JSON body writes no response log; a RES failure writes one first.
  double_->set_scenario(
      scenario({{{"do", "raw"}, {"times", 1}, {"body", "<html>"}}, {{"do", "raw"}, {"body", R"({"RES":3})"}}}));
  // The first fault serves one request and is then used up; the second answers the next call. The
  // response count therefore stays at 5 after the first failure and reaches 6 after the second.
  EXPECT_FALSE(call("sms", {{"phone", "13800138000"}}));
  EXPECT_EQ(logs("sdk.direct.response").size(), 5u);
  EXPECT_FALSE(call("sms", {{"phone", "13800138000"}}));
  ASSERT_EQ(logs("sdk.direct.response").size(), 6u);
  EXPECT_EQ(logs("sdk.direct.response")[5]["details"]["res"], 3);
}

// Aims at a local port where no listener is expected. Only the fixed start of the text is
// compared, since the rest is libcurl's own wording.
TEST_F(LegacySdkCallTest, NoConnectionGivesTheConnectionText) {
  settings_.sdk_base_url = "http://127.0.0.1:9/";
  auto r = call("sms", {{"phone", "13800138000"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("客户端无法连接 SDK：")) << r.error();
}

// A service that stalls, cuts its reply or closes before the body fails the call
// with the connection text, within the time limit of the settings; a cut reply
// is never judged, even when the part that arrived reads as a success.
TEST_F(LegacySdkCallTest, StalledAndCutRepliesGiveTheConnectionText) {
  // Keeps the stalled case short; settings_ belongs to this test's fixture, so the limit ends with
  // it.
  settings_.timeout = std::chrono::milliseconds(1500);
  // Complete, valid JSON with RES 0 and a token. Judged on its own it would pass as a login, so
  // the call can fail only because the transfer was cut.
  const std::string whole = R"({"MSG":{"AccessToken":"tok-cut","AccountID":"acc-cut"},"RES":0})";
  // The truncated row declares 40 bytes more than it sends, so libcurl is still waiting for data
  // when the connection closes.
  struct Case {
    const char* name;
    json fault;
    const char* cause;  // libcurl's words after the connection text
  } cases[] = {
      {"stall", {{"do", "stall"}}, "timed out"},
      {"cut after a whole-looking body", {{"do", "truncate"}, {"body", whole}, {"declared_length", whole.size() + 40}},
       "transfer closed"},
      {"closed before the body", {{"do", "drop"}}, "transfer closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_->set_scenario(scenario({c.fault}));
    auto r = call("password", {{"username", "a"}, {"password", "b"}});
    ASSERT_FALSE(r) << r->dump();
    EXPECT_TRUE(r.error().starts_with("客户端无法连接 SDK：")) << r.error();
    // Tells a time-out from a closed connection, which the shared opening text alone would not.
    EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
  }
  // The fault lifted, the same call goes through.
  double_->set_scenario(scenario());
  auto r = call("password", {{"username", "a"}, {"password", "b"}});
  EXPECT_TRUE(r) << r.error();
}

}  // namespace
}  // namespace vornw::shell
