/*
 * Checks the shared record map through its public calls: storing, reading, the launch gate,
 * publishing and the shape of the runtime error. Every test that needs a map builds its own
 * LegacyRuntimeState, so a lock broken in one test cannot reach the next. The stamp that limits
 * "updating" log lines outlives a single test, so the publishing test empties it first and then
 * moves a manual clock instead of sleeping.
 */
#include "shell/game_runtime/runtime_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "base/monotonic_clock.h"
#include "testkit/support/game_runtime/runtime_test_support.h"
#include "shell/records/record.h"

using namespace vornw::shell;
namespace rt = vornw::shell::runtime_testing;
using vornw::RuntimeProcessState;

TEST(RuntimeState, GuardsTheMapAndTurnsBrokenAfterAFailedHolder) {
  LegacyRuntimeState state;
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.size(); }).value(), 0u);
  ASSERT_TRUE(state.with_data([](LegacyRuntimeState::Map& m) {
    m["82"] = vornw::RuntimeProcessState{.game_id = "82", .status = "idle"};
    return true;
  }));
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.at("82").status; }).value(), "idle");
  // The exception does not leave with_data: it comes back as the lock's text, and the lock stays
  // broken. That is why this step follows the successful reads, and why the three later calls fail
  // although their own work would not.
  auto failed = state.with_data([](LegacyRuntimeState::Map&) -> int { throw std::runtime_error("failed"); });
  EXPECT_EQ(failed.error(), "Runtime 状态锁已损坏。");
  EXPECT_EQ(state.with_data([](LegacyRuntimeState::Map& m) { return m.size(); }).error(), "Runtime 状态锁已损坏。");
  EXPECT_EQ(runtime_process_get(state, {"82"}).error(), "Runtime 状态锁已损坏。");
  EXPECT_EQ(check_launch_allowed(state, "82").error(), "Runtime 状态锁已损坏。");
}

TEST(RuntimeState, ProcessGetGivesTheUnstoredDefaultExactly) {
  LegacyRuntimeState state;
  // "82" is asked for twice, with "1" between, and the map is still empty afterwards: a read
  // builds the default without inserting it.
  for (const char* id : {"82", "1", "82"}) {
    auto got = runtime_process_get(state, {id});
    ASSERT_TRUE(got);
    EXPECT_EQ(vornw::write_json(*got),
              std::string(R"({"game_id":")") + id + R"(","status":"idle","runtime_channel":"legacy-shell"})");
  }
  EXPECT_EQ(state.with_data([](RuntimeStateMap& m) { return m.size(); }).value(), 0u);
  // A stored record is returned as it stands, so the default's runtime_channel is not merged in.
  // The rate is set but NaN, which JSON cannot hold, so it is written as null, while unset fields
  // are left out.
  RuntimeProcessState nan_rate{.game_id = "82", .status = "updating"};
  nan_rate.update_progress_rate = std::nan("");
  ASSERT_TRUE(store_runtime_state(state, nan_rate));
  EXPECT_EQ(vornw::write_json(*runtime_process_get(state, {"82"})),
            R"({"game_id":"82","status":"updating","update_progress_rate":null})");
}

TEST(RuntimeState, ActiveRecordsBlockALaunch) {
  struct Case {
    const char* status;
    std::optional<int> tandem;
    bool active;
  };
  // The "exited" rows isolate tandem_state: the status alone would let the launch go on, 1 and 3
  // block it, and 2 does not.
  const Case cases[] = {{"running", {}, true},        {"updating", {}, true},   {"launching", {}, true},
                        {"checking_update", {}, true}, {"idle", {}, false},      {"exited", 3, true},
                        {"exited", 1, true},           {"exited", 2, false},     {"crashed", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " tandem " + (c.tandem ? std::to_string(*c.tandem) : "none"));
    LegacyRuntimeState state;
    RuntimeProcessState record{.game_id = "82", .status = c.status};
    record.tandem_state = c.tandem;
    ASSERT_TRUE(store_runtime_state(state, record));
    auto allowed = check_launch_allowed(state, "82");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->has_value(), c.active);
  }
}

TEST(RuntimeState, UpdatingRecordsAreLoggedOncePerIntervalButAlwaysEmitted) {
  rt::LoggedSandbox sandbox;
  rt::RuntimeEvents events;
  vornw::ManualMonotonicClockForTesting clock;
  reset_publish_throttle_for_testing();
  const RuntimeContext context = rt::test_context();
  // The ten publishes fall at 0, 200 ... 1800 ms and leave the clock at 2000 ms. All ten are
  // emitted, but only the first is logged.
  for (int i = 0; i < 10; ++i) {
    publish_runtime_state(context, RuntimeProcessState{.game_id = "82", .status = "updating"});
    clock.advance(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(events.payloads().size(), 10u);
  EXPECT_EQ(sandbox.entries("runtime.process").size(), 1u);
  // The limit holds for "updating" alone, so the crash adds a second log entry, and the update at
  // 3000 ms adds a third. The events reach 10 + 2 = 12.
  publish_runtime_state(context, RuntimeProcessState{.game_id = "82", .status = "crashed"});
  clock.advance(std::chrono::milliseconds(1000));  // 3 s after the first
  publish_runtime_state(context, RuntimeProcessState{.game_id = "82", .status = "updating"});
  const auto logged = sandbox.entries("runtime.process");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1].value("level", ""), "error");
  EXPECT_EQ(logged[1]["details"], (nlohmann::json{{"game_id", "82"}, {"status", "crashed"}}));
  EXPECT_EQ(logged[2].value("message", ""), "游戏运行状态发生变化。");
  EXPECT_EQ(events.payloads().size(), 12u);
}

TEST(RuntimeState, ErrorDetailIsRetryableWithTheGame) {
  EXPECT_EQ(vornw::write_json(runtime_error_detail(2502, "RUNTIME_UPDATE_FAILED", "坏了")),
            R"({"code":2502,"name":"RUNTIME_UPDATE_FAILED","message":"坏了","retryable":true,"details":{"game_id":"82"}})");
}
