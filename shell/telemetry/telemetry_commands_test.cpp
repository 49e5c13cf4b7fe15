/*
 * Runs the telemetry commands end to end against a scripted service double and checks four
 * outcomes: the returned results, the requests the double received, the log records and the
 * pending queue in data.db. A command works on the fixture's shared state, so the session and
 * token left by an init are what a later track or flush uses. Order matters: a report made without
 * a token goes to the queue, and init sends the waiting queue itself. Tests that need a filled
 * queue for a flush therefore fill it after init.
 */
#include "shell/telemetry/telemetry_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/clock.h"

#include "base/utf.h"
#include "shell/legacy_paths/device_id.h"
#include "shell/records/json_text.h"
#include "shell/telemetry/telemetry_report.h"
#include "shell/telemetry/telemetry_store.h"
#include "testkit/support/telemetry/telemetry_test_support.h"

namespace vornw::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Turns JSON into a typed request. A parse failure is recorded with EXPECT, because ASSERT can
// only be used in functions returning void; the default request then lets the test run on to its
// own checks.
template <class R>
R request(json value) {
  auto r = read_json_value<R>(value);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : R{};
}

// The smallest init request used here. Its app_id and channel also go into the sign of the init
// body, so changing them changes the expected MD5 text in the first test.
const json kInit = {{"app_id", "82"}, {"channel", "vorn_platform_82"}, {"client_version", "0.1.0"}};

// Wraps the commands so that calls within one test share state_ and events_. GoogleTest builds a
// new fixture object for each test, so a session does not carry over to the next one through these
// members.
class TelemetryCommandsTest : public testing::TelemetryTest {
 protected:
  // Members of extra replace those of the same name in the base request and the others are added,
  // so a test names only what differs.
  Result<TelemetryInitResult> init(json extra = json::object()) {
    json r = kInit;
    r.update(extra);
    return telemetry_init(settings(), state_, request<TelemetryInitRequest>(r));
  }
  Result<TelemetryTrackResult> track(json r) { return telemetry_track(settings(), state_, request<TelemetryTrackRequest>(r)); }
  // Without an argument the request holds no reason, which is later logged and announced as null
  // rather than as an empty string.
  Result<TelemetryFlushResult> flush(std::optional<std::string> reason = std::nullopt) {
    return telemetry_flush(settings(), events_, state_, TelemetryFlushRequest{reason});
  }
  // Keeps only the posts to auth/report, in the order requests() gives them, so the sdk_init posts
  // don't disturb the counts and positions a test checks.
  std::vector<json> reports() const {
    std::vector<json> out;
    for (auto& r : requests())
      if (r["sub_path"] == "auth/report") out.push_back(r);
    return out;
  }
  // Reads the file anew at each call, so a test that replaces the stored id sees the new one.
  // Callers that need the earlier id must keep a copy.
  std::string device_id() const { return vornw::testing::slurp(box_.program() / "cache" / "device-id"); }
};

// Follows one event from the queue to the service: the track has no token yet, so the event is
// stored, and the next init gets the token and sends it.
TEST_F(TelemetryCommandsTest, ATrackBeforeInitIsQueuedAndInitSendsItUnchanged) {
  start_service({{"token", "tok-A"}});
  auto tracked = track({{"event", "page_view"}, {"category", "nav"}, {"result", "success"},
                        {"created_at", "front-time"}, {"properties", {{"page", "home"}}}});
  ASSERT_TRUE(tracked) << tracked.error();
  EXPECT_TRUE(tracked->queued);
  EXPECT_TRUE(tracked->event_id.starts_with("event-"));
  // Being queued is a success for the caller; the cause shows only in this record, along with the
  // queue length.
  auto warned = records("芬威事件上报失败，已写入缓存。");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["details"]["error"], "telemetry 尚未获得上报 token。");
  EXPECT_EQ(warned[0]["details"]["pending_count"], 1);
  // Without a token no request is attempted at all, although the service is already running.
  EXPECT_TRUE(requests().empty());
  auto queue = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(queue && queue->size() == 1);
  // Copied before init, because init empties the queue and the body sent must be compared with the
  // one stored.
  const json stored = (*queue)[0].report_body;

  auto started = init({{"session_id", "abc"}, {"device_id", "ffffffffffffffffffffffffffffffff"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->accepted);
  EXPECT_EQ(started->session_id, "abc");
  EXPECT_EQ(started->device_id, device_id());  // the stored id wins over the candidate
  auto seen = requests();
  // Exactly two requests: the init that fetches the token, then the queued report sent with it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["sub_path"], "sdk_init");
  EXPECT_EQ(seen[0]["problems"], json::array()) << seen[0];  // members, figures and sign checked by the double
  // The init request is the one that obtains the token, so it carries no authorization.
  EXPECT_EQ(seen[0]["authorization"], nullptr);
  const json body = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(body["os"], "windows");
  EXPECT_EQ(body["os_version"], "Windows");
  // The sign is the MD5 of app id, channel, device id, the word init and the key, joined without
  // separators. It uses the stored device id, not the candidate from the request.
  EXPECT_EQ(body["sign"], telemetry_md5_hex("82vorn_platform_82" + device_id() + "init" + testing::kSignKey));
  // Compares the serialized text, so a body rebuilt with a new time or sign on resending would
  // fail here.
  EXPECT_EQ(seen[1]["body"], write_json_value(stored));
  EXPECT_EQ(seen[1]["authorization"], "BEARERtok-A");
  EXPECT_EQ(seen[1]["problems"], json::array()) << seen[1];
  // What the front end's category, result and created_at were is never sent.
  EXPECT_EQ(stored["properties"]["page"], "home");
  for (const char* key : {"category", "result", "created_at"}) {
    EXPECT_FALSE(stored.contains(key)) << key;
    EXPECT_FALSE(stored["properties"].contains(key)) << key;
  }
  ASSERT_TRUE(load_pending_events(TelemetrySettings::from_environment())->empty());
  EXPECT_EQ(records("芬威数据上报初始化成功，已获得 token。").size(), 1u);
  const auto start = records("开始初始化芬威数据上报。");
  ASSERT_EQ(start.size(), 1u);
  // The start record is written before the answer arrives, hence no token in it yet.
  EXPECT_EQ(start[0]["details"]["session"]["has_token"], false);
  // Neither the token nor the signing key may reach the log, whichever record was written during
  // the two commands.
  EXPECT_EQ(log_text().find("tok-A"), std::string::npos);
  EXPECT_EQ(log_text().find(testing::kSignKey), std::string::npos);
}

// With the clock frozen, two ids cannot differ by time alone, so this shows that a second event in
// the same millisecond gets its own id and does not replace the first.
TEST_F(TelemetryCommandsTest, TwoTracksInOneMillisecondAreBothKept) {
  const SystemTime frozen = SystemTime(std::chrono::milliseconds(1'700'000'000'123));
  // The lambda refers to the local variable frozen, so the clock must be put back before this test
  // returns.
  set_clock_for_testing([&] { return frozen; });
  auto a = track({{"event", "a"}});
  auto b = track({{"event", "b"}});
  // Restored ahead of the ASSERT lines, since a failing ASSERT leaves the test at once and would
  // keep the frozen clock installed.
  set_clock_for_testing(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->event_id, b->event_id);
  auto queue = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 2u);
  // Queue order is the order of the track calls.
  EXPECT_EQ((*queue)[0].event_id, a->event_id);
  EXPECT_EQ((*queue)[1].event_id, b->event_id);
}

// Queued bodies go out with their old sign, while the device id in their properties is brought to
// the usual form: 32 lower-case hex digits.
TEST_F(TelemetryCommandsTest, QueuedBodiesKeepTheirSignButGetANormalDeviceId) {
  start_service({{"token", "tok"}});
  // Init comes before the queue is saved, because it would otherwise send the three events itself
  // and leave nothing for the flush to count.
  ASSERT_TRUE(init());
  const std::string base = service_->http_url("/telemetry/");
  // Builds the stored and the expected bodies alike, so that the device id is the only member in
  // which they can differ.
  auto body = [&](json device) {
    return json{{"account_id", ""},          {"client_time", "2024-01-01 08:00:00.000"},
                {"event_name", "e"},         {"properties", {{"device_id", device}, {"n", 1}}},
                {"sign", telemetry_md5_hex(std::string("e") + testing::kSignKey)}, {"zone_offset", 8}};
  };
  PendingQueue q;
  // Three kinds of device value: a braced, upper-case id that can be normalised, a text that is no
  // id, and a number.
  for (auto [id, device] : std::vector<std::pair<std::string, json>>{
           {"event-1", "{ABCDEF01-2345-6789-ABCD-EF0123456789}"}, {"event-2", "not an id"}, {"event-3", 42}}) {
    TelemetryQueuedEvent e;
    e.event_id = id;
    e.event = "e";
    e.report_body = body(device);
    e.report_url = base + "auth/report";
    q.push_back(e);
  }
  ASSERT_TRUE(save_pending_events(q));
  auto flushed = flush("manual");
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(flushed->flushed_count, 3u);
  auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  // Braces and hyphens are dropped and the letters lowered.
  EXPECT_EQ(sent[0]["body"], write_json_value(body("abcdef0123456789abcdef0123456789")));
  // A text that cannot be read as an id is replaced by the id of this installation.
  EXPECT_EQ(sent[1]["body"], write_json_value(body(device_id())));
  // A value that is not a string is left as it is.
  EXPECT_EQ(sent[2]["body"], write_json_value(body(42)));
  const auto done = records("芬威缓存事件 flush 完成。");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["details"], json({{"flushed_count", 3}, {"pending_count", 0}, {"reason", "manual"}}));
  const auto announced = events_.named("telemetry:flushed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].target, EventTarget::all);
  // The announcement has the same members as the log record plus accepted, and goes to all
  // targets.
  EXPECT_EQ(announced[0].payload,
            json({{"accepted", true}, {"flushed_count", 3}, {"pending_count", 0}, {"reason", "manual"}}));
}

// A rejected event must stay queued without stopping those behind it: of first, second and third
// only the second is accepted, so first and third remain in that order.
TEST_F(TelemetryCommandsTest, AFlushKeepsTheRejectedEventsInOrder) {
  start_service({{"faults", {{{"path", "auth/report"}, {"event_name", "first"}, {"do", "reject"}, {"err", "no"}},
                             {{"path", "auth/report"}, {"event_name", "third"}, {"do", "reject"}, {"err", "no"}}}}});
  // The token is fetched while the service can still be reached. The reports below then fail on
  // the connection and not for want of a token.
  ASSERT_TRUE(init());
  // Reports made while the service cannot be reached wait in data.db.
  const std::string good = service_->http_url("/telemetry/");
  // Nothing listens on an unused port, so curl ends with exit code 7, its code for a failed
  // connection, as the record checked below shows.
  use_endpoint("http://127.0.0.1:" + std::to_string(vornw::testing::unused_loopback_port()) + "/telemetry/");
  for (const char* name : {"first", "second", "third"}) {
    auto t = track({{"event", name}});
    ASSERT_TRUE(t && t->queued);
  }
  EXPECT_TRUE(records("芬威事件上报失败，已写入缓存。")[0]["details"]["error"].get<std::string>().starts_with(
      "telemetry curl 失败，退出码 Some(7): "));
  // Only the setting is changed back; the queued events still hold the address that was in use
  // when they were stored.
  use_endpoint(good);
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(flushed->flushed_count, 1u);
  EXPECT_EQ(flushed->pending_count, 2u);
  // A flush without a reason announces it as null.
  const auto announced = events_.named("telemetry:flushed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].payload,
            json({{"accepted", true}, {"flushed_count", 1}, {"pending_count", 2}, {"reason", nullptr}}));
  auto queue = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0].event, "first");
  EXPECT_EQ((*queue)[1].event, "third");
  // The stored address of the unreachable service was not used again.
  for (auto& r : reports()) EXPECT_EQ(r["listener"], "http");
  // One post per event: the third was tried even though the first had been rejected, and no event
  // was tried twice.
  EXPECT_EQ(reports().size(), 3u);
  const auto end = records("芬威缓存事件补发结束。");
  ASSERT_FALSE(end.empty());
  // A resend that leaves events behind ends with a warning. The last record is taken because the
  // earlier init may have written one too.
  EXPECT_EQ(end.back()["level"], "warning");
  EXPECT_EQ(records("开始 flush 芬威缓存事件。").back()["details"]["reason"], nullptr);
}

// A queued event's stored address does not decide where it is sent. Three events with different
// addresses all arrive at the configured service.
TEST_F(TelemetryCommandsTest, StoredAddressesOutsideTheServiceNeverGetTheToken) {
  start_service({{"token", "tok"}});
  // Called before init, so that the arguments of the init request are recorded as well as those of
  // the flush.
  record_curl();
  ASSERT_TRUE(init());
  const std::string base = service_->http_url("/telemetry/");
  const std::string foreign = "http://127.0.0.1:" + std::to_string(vornw::testing::unused_loopback_port()) + "/steal";
  PendingQueue q;
  // The first value would be read by curl as its option for loading a config file, the second
  // names another server and the third is the service's own report address.
  for (const std::string& url : {std::string("-K/etc/passwd"), foreign, base + "auth/report"}) {
    TelemetryQueuedEvent e;
    // The id is issued against the queue built so far, so the event must be appended before the
    // next id is asked for.
    e.event_id = issue_event_id(&q);
    e.event = "e";
    e.report_body = build_signed_report(TelemetrySettings::from_environment(), TelemetrySession{}, "e", json::object()).body;
    e.report_url = url;
    q.push_back(e);
  }
  ASSERT_TRUE(save_pending_events(q));
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error();
  // All three count as sent, so a stored address that doesn't fit costs no event.
  EXPECT_EQ(flushed->flushed_count, 3u);
  EXPECT_EQ(reports().size(), 3u);
  // The recorded arguments must hold neither of the odd addresses nor the token, which reaches the
  // service without appearing on the command line.
  const std::string argv = curl_argv();
  EXPECT_EQ(argv.find("/etc/passwd"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("steal"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("tok"), std::string::npos) << argv;
}

// The first init obtains tok-1. The next two answers carry no usable token, and the one after them
// carries an empty msg, which is accepted.
TEST_F(TelemetryCommandsTest, TheUploadTokenComesOnlyFromAUsableMsg) {
  start_service({{"token", "tok-1"},
                 {"faults",
                  {{{"path", "sdk_init"}, {"skip", 1}, {"times", 1}, {"msg", "evil\r\nX-Injected: 1"}},
                   {{"path", "sdk_init"}, {"skip", 1}, {"times", 1}, {"omit_msg", true}},
                   {{"path", "sdk_init"}, {"skip", 1}, {"times", 1}, {"msg", ""}}}}});
  ASSERT_TRUE(init());
  // A msg with a line break, which would start another header line, is reported in the same words
  // as a missing msg.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto again = init();
    ASSERT_TRUE(again) << again.error();
    // Init is accepted even when no token could be read; the failure is only logged.
    EXPECT_TRUE(again->accepted);
    auto failed = records("芬威数据上报初始化失败，事件将先进入缓存。");
    // Log records add up over the rounds: one after round 0, two after round 1.
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(failed.back()["details"]["error"], "telemetry init 响应缺少 MSG token。");
  }
  // The old token is kept: a tracked event still goes out with it.
  auto t = track({{"event", "e"}});
  ASSERT_TRUE(t && !t->queued);
  EXPECT_EQ(reports().back()["authorization"], "BEARERtok-1");
  // An empty MSG is a token, an empty one.
  ASSERT_TRUE(init());
  auto u = track({{"event", "e"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(reports().back()["body"].get<std::string>().find("Injected"), std::string::npos);
  // The token follows the word BEARER without a space, so an empty token leaves the bare word.
  EXPECT_EQ(requests().back()["authorization"], "BEARER");
}

// Checks which layer wins when one property name is set in several places, and what login and
// account updates report.
TEST_F(TelemetryCommandsTest, PropertiesAreLayeredAndAccountsReported) {
  start_service({{"token", "tok"}});
  ASSERT_TRUE(init({{"os_version", "10.0"}, {"network_type", "wifi"}}));
  auto super = telemetry_set_super_properties(settings(), state_, request<TelemetrySetSuperPropertiesRequest>(
                                                                 {{"properties", {{"k", "super"}, {"s", 1}}}}));
  ASSERT_TRUE(super);
  EXPECT_EQ(super->property_count, 2u);
  // An array instead of an object gives a count of 0 but leaves the earlier super properties in
  // place: s is still 1 in the event checked at the end.
  EXPECT_EQ(telemetry_set_super_properties(settings(), state_,
                                           request<TelemetrySetSuperPropertiesRequest>({{"properties", {1, 2}}}))
                ->property_count,
            0u);
  auto login = telemetry_login(settings(), state_, request<TelemetryLoginRequest>({{"account_id", "player-0001"}}));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->account_id, "player-0001");
  json login_body = json::parse(reports().back()["body"].get<std::string>());
  // A login is reported with oper_type 0, an account update with 1 unless the caller gives its own
  // value.
  EXPECT_EQ(login_body["properties"], json({{"oper_type", 0}}));
  EXPECT_EQ(login_body["account_id"], "player-0001");
  EXPECT_EQ(reports().back()["problems"], json::array()) << reports().back();
  // The log shows only the first and last four characters of the account id; the report above
  // carries it in full.
  EXPECT_EQ(records("芬威登录账户属性上报成功。").back()["details"]["account_id"], "play***0001");

  auto account = telemetry_set_account_properties(
      settings(), state_, request<TelemetrySetAccountPropertiesRequest>({{"properties", {{"k", "account"}, {"vip", 3}}}}));
  ASSERT_TRUE(account);
  EXPECT_EQ(json::parse(reports().back()["body"].get<std::string>())["properties"],
            json({{"k", "account"}, {"oper_type", 1}, {"vip", 3}}));
  ASSERT_TRUE(telemetry_set_account_properties(
      settings(), state_, request<TelemetrySetAccountPropertiesRequest>({{"properties", {{"oper_type", 3}}}})));
  ASSERT_TRUE(telemetry_set_account_properties(
      settings(), state_, request<TelemetrySetAccountPropertiesRequest>({{"properties", "not an object"}})));
  // The caller's 3 replaced the default 1, and the call with a plain string as properties did not
  // alter that.
  EXPECT_EQ(json::parse(reports().back()["body"].get<std::string>())["properties"]["oper_type"], 3);

  // The event's own channel wins over the session's, but its device_id loses to the stored id. For
  // k, the account value wins over the super property.
  auto t = track({{"event", "click"}, {"properties", {{"channel", "front"}, {"device_id", "forged"}, {"mine", true}}}});
  ASSERT_TRUE(t && !t->queued);
  const json props = json::parse(reports().back()["body"].get<std::string>())["properties"];
  EXPECT_EQ(props["channel"], "front");
  EXPECT_EQ(props["device_id"], device_id());
  EXPECT_EQ(props["k"], "account");
  EXPECT_EQ(props["s"], 1);
  EXPECT_EQ(props["account_id"], "player-0001");
  EXPECT_EQ(props["os_version"], "10.0");
  EXPECT_EQ(props["network_type"], "wifi");
  EXPECT_TRUE(props["mine"]);
  EXPECT_FALSE(props.contains("app_id"));
  // Matched with both line ends, so a longer id that merely starts the same would not pass.
  EXPECT_NE(vornw::testing::slurp(store("usercache.db")).find("\nACCID=player-0001\n"), std::string::npos);
}

// An empty list of search folders means curl is not found. The commands must still succeed,
// leaving the reports in the queue.
TEST_F(TelemetryCommandsTest, WithoutCurlEveryCommandStillSucceeds) {
  set_curl_folders_for_testing(std::vector<fs::path>{});
  auto started = init();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(records("芬威数据上报初始化失败，事件将先进入缓存。").back()["details"]["error"],
            "未找到 curl，请确认系统 PATH 可访问 curl。");
  ASSERT_TRUE(track({{"event", "e"}}));
  ASSERT_TRUE(telemetry_set_super_properties(settings(), state_, request<TelemetrySetSuperPropertiesRequest>({{"properties", {{"a", 1}}}})));
  ASSERT_TRUE(telemetry_login(settings(), state_, request<TelemetryLoginRequest>({{"account_id", ""}})));
  ASSERT_TRUE(telemetry_set_account_properties(settings(), state_, request<TelemetrySetAccountPropertiesRequest>({{"properties", {{"b", 2}}}})));
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_EQ(flushed->pending_count, 3u);  // the event and both account reports
  // An empty account id is logged as empty, without the masking asterisks.
  EXPECT_EQ(records("芬威登录账户属性上报失败，已写入缓存。").back()["details"]["account_id"], "");
}

// Two separate checks: what the log shows of the endpoint, and how a flush fails when the queue
// can't be read.
TEST_F(TelemetryCommandsTest, TheStartRecordHidesTheEndpointsQueryAndAnUnreadableQueueFailsTheFlush) {
  // With no curl to run, init cannot contact the address below, so only the log is tested.
  set_curl_folders_for_testing(std::vector<fs::path>{});
  use_endpoint(" http://127.0.0.1:9/t/?key=secret#part ");
  ASSERT_TRUE(init());
  EXPECT_EQ(records("开始初始化芬威数据上报。").back()["details"]["endpoint"], "http://127.0.0.1:9/t/");
  EXPECT_EQ(log_text().find("secret"), std::string::npos);

  // A folder in the place of data.db makes reading fail whatever rights the test runs with.
  fs::create_directories(store("data.db"));
  auto flushed = flush("quit");
  ASSERT_FALSE(flushed);
  // Only the start of the text is compared, as the rest is left open here.
  EXPECT_TRUE(flushed.error().starts_with("读取事件缓存失败 ")) << flushed.error();
  const auto failed = records("芬威缓存事件 flush 失败。");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warning");
  EXPECT_EQ(failed[0]["details"]["reason"], "quit");
  // A failed flush writes no completion record and announces nothing, so listeners hear only of
  // flushes that ran through.
  EXPECT_TRUE(records("芬威缓存事件 flush 完成。").empty());
  EXPECT_TRUE(events_.named("telemetry:flushed").empty());
}

// Before init the session is read from the stores for each command; after it the session in memory
// is kept, though a changed device id is still noticed.
TEST_F(TelemetryCommandsTest, TheSessionFollowsTheStoresUntilInit) {
  ASSERT_TRUE(telemetry_set_account_properties(settings(), state_, request<TelemetrySetAccountPropertiesRequest>({{"properties", {{"a", 1}}}})));
  auto second = telemetry_set_account_properties(settings(), state_, request<TelemetrySetAccountPropertiesRequest>({{"properties", {{"b", 2}}}}));
  ASSERT_TRUE(second);
  auto queue = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(queue && queue->size() == 2);
  // Before init every command starts again from usercache.db, which keeps no account properties.
  EXPECT_EQ((*queue)[1].report_body["properties"], json({{"b", 2}, {"oper_type", 1}}));

  ASSERT_TRUE(init());
  const std::string first_id = device_id();
  // Another app id is stored behind the running session's back; the check below expects the
  // session to keep 82.
  vornw::testing::put(store("usercache.db"), "[FENWICKDATA]\nAPPID=other\n");
  auto t = track({{"event", "e"}});
  ASSERT_TRUE(t);
  // The initialised session is kept; a new device id clears the token.
  EXPECT_EQ(state_.with_data([](TelemetrySession& s) { return *s.app_id; }).value(), "82");
  // Written in upper case to show that the session holds the lower-case form.
  vornw::testing::put(box_.program() / "cache" / "device-id", "0123456789ABCDEF0123456789ABCDEF");
  auto moved = track({{"event", "e"}});
  ASSERT_TRUE(moved && moved->queued);
  EXPECT_EQ(records("芬威事件上报失败，已写入缓存。").back()["details"]["error"], "telemetry 尚未获得上报 token。");
  EXPECT_EQ(state_.with_data([](TelemetrySession& s) { return *s.device_id; }).value(), "0123456789abcdef0123456789abcdef");
  // Rules out that the first id happened to equal the new one, in which case nothing would have
  // changed.
  EXPECT_NE(first_id, "0123456789abcdef0123456789abcdef");

  fs::remove(store("usercache.db"));
  // A folder cannot be read as the cache file, so even an initialised session depends on this file
  // being readable or absent.
  fs::create_directories(store("usercache.db"));
  auto unreadable = track({{"event", "e"}});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("读取用户缓存失败 ")) << unreadable.error();
  state_.break_lock_for_testing();
  // The folder is taken away so that the unreadable cache cannot be the cause of the next failure;
  // only the broken lock is left.
  fs::remove(store("usercache.db"));
  EXPECT_EQ(flush().error(), "获取 telemetry 状态锁失败。");
}

#ifdef STATPOST_C_DRIVER
// Shows that the shell can read and resend a queue file written by the library, with body and sign
// untouched.
TEST_F(TelemetryCommandsTest, AQueueWrittenByTheLibraryIsSentAgain) {
  start_service({{"token", "tok"}});
  // The library, refused once, keeps its report in its own data.db (UTF-16, CR LF, random ids).
  service_->set_scenario({{"telemetry",
                           {{"sign_key", testing::kSignKey},
                            {"faults", {{{"path", "auth/report"}, {"event_name", "事件"}, {"do", "reject"}, {"err", "busy"}}}}}}});
  // The library gets its own data folder, so its store reaches the shell only through the copy
  // made below.
  const fs::path program_data = box_.root() / "statpost-data";
  fs::create_directories(program_data);
  auto ran = testkit::run_child({STATPOST_C_DRIVER, STATPOST_LIBRARY, (box_.root() / "codes.txt").string(), "init_fwsdk",
                                 "100882", "eventReport", "事件", R"({"名字":"中文"})"},
                                {{"ProgramData", program_data.string()},
                                 {"VORNW_STATPOST_PRODUCTION_URL", service_->http_url("/telemetry/")},
                                 {"VORNW_STATPOST_PRODUCTION_KEY", testing::kSignKey},
                                 {"VORNW_TELEMETRY_ENDPOINT", std::nullopt}});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const std::string library_store = vornw::testing::slurp(program_data / "fwreport" / "data.db");
  // FF FE is the byte order mark of little-endian UTF-16, which shows that the copied file really
  // is in the library's encoding.
  ASSERT_TRUE(library_store.starts_with("\xFF\xFE")) << ran.out << ran.err;
  const json refused = requests().back();
  ASSERT_EQ(refused["event_name"], "事件");

  // The new scenario has no fault, so the same report is accepted this time. The signing key is
  // the one the library used, so the old sign still fits.
  service_->set_scenario({{"telemetry", {{"client", "shell"}, {"sign_key", testing::kSignKey}, {"token", "tok"}}}});
  // No shell command has run yet in this test, so the store folder may not exist.
  fs::create_directories(store("").parent_path());
  vornw::testing::put(store("data.db"), library_store);
  ASSERT_TRUE(init());
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);  // the library's refused post, then the shell's
  // Equal text means the body survived the change of encoding, including the Chinese names.
  EXPECT_EQ(sent[1]["body"], refused["body"]);
  EXPECT_EQ(sent[1]["problems"], json::array()) << sent[1];
  EXPECT_EQ(sent[1]["authorization"], "BEARERtok");
  EXPECT_TRUE(load_pending_events(TelemetrySettings::from_environment())->empty());
}
#endif

}  // namespace
}  // namespace vornw::shell
