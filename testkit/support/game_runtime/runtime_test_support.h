#pragma once
// Test helpers of the game runtime: a sandboxed program folder with the debug
// log on (the log's entries read back), the events the runtime emits, and the
// context the runtime's logic works with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/support/platform/private_runtime_dir_for_testing.h"
#include "testkit/events/recording_event_sink.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_runtime/runtime_context.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/linknode/linknode.h"
#include "shell/records/launch_records.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell::runtime_testing {

// The debug log written into the sandbox; entries() reads it back.
class LoggedSandbox : public vornw::testing::Sandbox {
 public:
  LoggedSandbox() {
    // Only root writes the folders above a game folder, as on a player's
    // machine: a folder every account may write refuses the game's programs.
    ::chmod(root().c_str(), 0755);
    ::setenv("VORNW_LOG_DIR", (root() / "log").c_str(), 1);
    std::filesystem::create_directories(root() / "log");
    set_debug_switch_for_testing(true);
    reset_log_writer_for_testing();
  }
  ~LoggedSandbox() {
    reset_log_writer_for_testing();
    set_debug_switch_for_testing(std::nullopt);
    ::unsetenv("VORNW_LOG_DIR");
  }
  // Every entry so far, optionally only those of one category.
  std::vector<nlohmann::json> entries(const std::string& category = "") const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(root() / "log", ec)) {
      std::istringstream in(read(file.path()));
      for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;
        if (category.empty() || entry.value("category", "") == category) out.push_back(entry);
      }
    }
    return out;
  }
  std::vector<std::string> messages(const std::string& category = "") const {
    std::vector<std::string> out;
    for (const auto& e : entries(category)) out.push_back(e.value("message", ""));
    return out;
  }

  // The legacy folders' settings with the default install folder in the
  // sandbox, never on the machine.
  LegacyPathSettings path_settings() const { return {root() / "default" / "ArdentHero"}; }
};

// The runtime events, in order.
class RuntimeEvents {
 public:
  RuntimeEvents() {
    set_runtime_event_observer_for_testing([this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    });
  }
  ~RuntimeEvents() { set_runtime_event_observer_for_testing(nullptr); }
  std::vector<nlohmann::json> payloads() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_) out.push_back(payload);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : payloads()) out.push_back(p.value("status", ""));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The runtime's context with the timings, the signature probe's settings
// (else those the program would make) and events kept by a recording sink.
inline RuntimeContext test_context(RuntimeTimings timings = {},
                                   std::optional<SignatureProbeSettings> probe = std::nullopt,
                                   std::shared_ptr<EventSink> events = std::make_shared<vornw::testkit::RecordingEventSink>()) {
  return RuntimeContext{std::move(events), timings, probe ? std::move(*probe) : SignatureProbeSettings::from_environment()};
}

// A launch request of game "82" for account "acc-1" on server "s1".
inline LaunchGameRequest launch_request(std::optional<LegacyLaunchContext> legacy = std::nullopt) {
  LaunchGameRequest r;
  r.game_id = "82";
  r.account_id = "acc-1";
  r.server_id = "s1";
  r.legacy = std::move(legacy);
  return r;
}

// Shrunk limits for runs against the real updater double.
inline RuntimeTimings fast_timings() {
  RuntimeTimings t;
  t.version_answer_limit = std::chrono::milliseconds(1500);
  t.version_poll = std::chrono::milliseconds(20);
  t.version_grace = std::chrono::milliseconds(400);
  t.version_grace_poll = std::chrono::milliseconds(20);
  t.hot_poll_pause = std::chrono::milliseconds(20);
  t.hot_heartbeat = std::chrono::milliseconds(100);
  t.hot_guard_delay = std::chrono::milliseconds(600);
  t.hot_probe_interval = std::chrono::milliseconds(100);
  t.hot_overall_limit = std::chrono::milliseconds(8000);
  t.hot_inactivity_limit = std::chrono::milliseconds(1500);
  t.hot_companion_grace = std::chrono::milliseconds(200);
  t.hot_companion_poll = std::chrono::milliseconds(10);
  t.updater_update_wait_limit = std::chrono::milliseconds(4000);
  return t;
}

}  // namespace vornw::shell::runtime_testing
