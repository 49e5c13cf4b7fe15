/*
 * Drives the telemetry commands through a dispatcher and a headless application, to see which
 * calls are answered at once, which wait for the worker, and in what order. Each call yields a
 * future whose answer carries a running number. The tests first complete telemetry_init against a
 * working service, then point the endpoint at an address that holds posts back and rebuild the
 * application so that it takes effect.
 */
#include "shell/telemetry/commands.h"

#include "framework/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "shell/telemetry/telemetry_store.h"
#include "testkit/support/telemetry/telemetry_test_support.h"

namespace vornw::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
  bool ok = false;
  std::string text;
  int order = 0;  // the place of this answer among all answers
};

class TelemetryDispatchTest : public testing::TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    // Follows the base set-up, so the application reads the environment as that leaves it.
    read_settings_anew();
    add_telemetry_commands(commands_);
    // Does not use the worker, so its answer shows whether other commands are held up by a slow
    // post.
    commands_.add("plain_probe", framework::command::plain([] { return framework::Json("plain"); }));
  }

  // The application reads its settings from the environment once; a test that
  // changes the environment calls in through a new application with the same
  // state and the same commands.
  void read_settings_anew() { app_ = *framework::Builder().manage(state_ptr_).build_headless_for_testing(); }

  std::future<Answer> call(const std::string& name, json payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    framework::Responder responder(
        [this, promise](bool ok, std::string text) {
          // Answers arrive from the calling thread and from the worker, so the counter is raised
          // under the lock.
          std::lock_guard lock(mutex_);
          promise->set_value({ok, std::move(text), ++answers_});
        },
        "Command was dropped");
    framework::Invocation inv{name, framework::Payload{std::move(payload)},
                              app_.caller_for_testing("main", "vornw://localhost/index.html", true), responder};
    EXPECT_TRUE(commands_.invoke(std::move(inv)));
    return future;
  }
  static Answer wait(std::future<Answer>& f) {
    // A missing answer turns into a failed one after 20 seconds, so a hang ends as a failed check
    // and not as a stuck test run.
    if (f.wait_for(20s) != std::future_status::ready) return {false, "<no answer>", -1};
    return f.get();
  }

  std::shared_ptr<TelemetryState> state_ptr_ = telemetry_state_new();
  framework::App app_;
  framework::Dispatcher commands_;
  std::mutex mutex_;
  int answers_ = 0;
};

TEST_F(TelemetryDispatchTest, ASlowPostHoldsNoWindowAndRepliesKeepTheirOrder) {
  start_service({{"token", "tok"}, {"hold_ms", 1200}});
  auto init = call("telemetry_init", {{"request", {{"app_id", "82"}, {"channel", "c"}, {"client_version", "0.1.0"}}}});
  ASSERT_TRUE(wait(init).ok);
  // From here every post meets a service that never answers in time.
  use_endpoint(service_->http_url("/telemetry/blackhole/"));
  read_settings_anew();
  // One second in total is less than the service's hold_ms of 1200, so curl gives up before a
  // reply can come.
  set_curl_time_limits_for_testing(std::pair<std::string, std::string>{"0.5", "1"});
  auto tracked = call("telemetry_track", {{"request", {{"event", "slow"}}}});
  auto bad = call("telemetry_track", {{"request", {{"category", "no event"}}}});
  auto props = call("telemetry_set_super_properties", {{"request", {{"properties", {{"a", 1}}}}}});
  auto flushed = call("telemetry_flush", json::object());
  auto plain = call("plain_probe", json::object());

  // Argument errors and plain commands are answered at once, before the worker's replies.
  ASSERT_EQ(bad.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(bad.get().text,
            R"("invalid args `request` for command `telemetry_track`: missing field `event`")");
  ASSERT_EQ(plain.wait_for(0s), std::future_status::ready);
  const Answer plain_answer = plain.get();
  const Answer t = wait(tracked), p = wait(props), f = wait(flushed);
  // The worker's three calls were sent as track, properties, flush, and have to be answered in
  // that order.
  EXPECT_LT(plain_answer.order, t.order);
  EXPECT_LT(t.order, p.order);
  EXPECT_LT(p.order, f.order);
  ASSERT_TRUE(t.ok) << t.text;
  EXPECT_EQ(json::parse(t.text)["queued"], true);
  EXPECT_EQ(p.text, R"({"accepted":true,"property_count":1})");
  // The flush meets the same silent service, so nothing is sent and the tracked event is the one
  // still pending.
  EXPECT_EQ(json::parse(f.text), json({{"accepted", true}, {"flushed_count", 0}, {"pending_count", 1}}));
  // 28 is curl's exit code for a time-out.
  EXPECT_TRUE(records("芬威事件上报失败，已写入缓存。")[0]["details"]["error"].get<std::string>().starts_with(
      "telemetry curl 失败，退出码 Some(28): "));
}

// One report is caught in the middle of its post, the other while still queued. Both calls must
// succeed all the same, with both reports kept.
TEST_F(TelemetryDispatchTest, LeavingEndsThePostUnderWayAndKeepsTheReports) {
  start_service({{"token", "tok"}, {"hold_ms", 1500}});
  auto init = call("telemetry_init", {{"request", {{"app_id", "82"}, {"channel", "c"}, {"client_version", "0.1.0"}}}});
  ASSERT_TRUE(wait(init).ok);
  use_endpoint(service_->http_url("/telemetry/blackhole/"));
  read_settings_anew();
  auto first = call("telemetry_track", {{"request", {{"event", "under_way"}}}});
  auto second = call("telemetry_track", {{"request", {{"event", "not_started"}}}});
  // Once the post has reached the service, the program leaves.
  for (int i = 0; i < 200 && requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 200 rounds of 10 ms, about two seconds. Setting the flag before
  // the post is running would stop the first report without a curl process, and the exit code
  // checked below would not appear.
  set_telemetry_leaving(true);
  const Answer a = wait(first), b = wait(second);
  ASSERT_TRUE(a.ok && b.ok) << a.text << b.text;
  // Read from the store itself, not through a command, and expected in the order of the calls.
  auto queue = load_pending_events(TelemetrySettings::from_environment());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0].event, "under_way");
  EXPECT_EQ((*queue)[1].event, "not_started");
  EXPECT_EQ(requests().size(), 2u);  // the second report was never posted
  const auto kept = records("芬威事件上报失败，已写入缓存。");
  ASSERT_EQ(kept.size(), 2u);
  // 137 is 128 + 9, the usual code for a process ended by signal 9: curl was cut off while
  // waiting.
  EXPECT_TRUE(kept[0]["details"]["error"].get<std::string>().starts_with("telemetry curl 失败，退出码 Some(137): "))
      << kept[0];
  // This report was stopped before curl ran for it, so the text speaks of the exit and has no curl
  // code.
  EXPECT_EQ(kept[1]["details"]["error"], "程序正在退出，事件保留在本地缓存。");
}

}  // namespace
}  // namespace vornw::shell
