#pragma once
// Test helper for the switch back and the restore: a sandboxed program folder
// with the file log on, a host that records the restore events and the
// hand-off's exit, short time limits, and the older
// client's doubles copied in under their names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_launcher/legacy_launcher_host.h"
#include "shell/legacy_launcher/legacy_restore.h"
#include "shell/legacy_launcher/switch_back.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/records/record.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/linknode/linknode.h"
#include "testkit/events/recording_event_sink.h"

namespace vornw::testing {

// What a switch back asks the delivery engine to cancel: each cancel is
// answered with `answer` (none: nothing to cancel).
struct DeliveryTasksDouble {
  std::function<Result<std::size_t>(std::string_view game_id, std::string_view reason)> answer;
};

class LegacyClientWorld : public ::testing::Test {
 protected:
  // The shell as the switch back sees it: the delivery double, a recording
  // sink and the exit codes it was ended with.
  class WorldHost final : public shell::LegacyLauncherHost {
   public:
    explicit WorldHost(LegacyClientWorld& world) : world_(world) {}
    Result<std::size_t> cancel_game_downloads(std::string_view game_id, std::string_view reason) override {
      if (!world_.delivery_tasks_->answer) return std::size_t{0};
      return world_.delivery_tasks_->answer(game_id, reason);
    }
    shell::EventSink& events() override { return world_.sink_; }
    void end_shell(int code) override {
      std::lock_guard guard(world_.mutex_);
      world_.exit_codes_.push_back(code);
      world_.changed_.notify_all();
    }

   private:
    LegacyClientWorld& world_;
  };

  void SetUp() override {
    shell::reset_log_writer_for_testing();
    ::setenv("VORNW_LOG_DIR", (box_.root() / "log").c_str(), 1);
    std::filesystem::create_directories(box_.root() / "log");
    shell::set_debug_switch_for_testing(true);
    ::setenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", download_root().c_str(), 1);
    ::setenv("VORNW_LEGACY_DOUBLE_JOURNAL", journal_path().c_str(), 1);
    ::setenv("VORNW_LEGACY_DOUBLE_SCENARIO", scenario_path().c_str(), 1);
    scenario(nlohmann::json::object());
    shell::SwitchBackTimings& timings = settings_->switch_back;
    timings.client_exit_limit = std::chrono::milliseconds(600);
    timings.client_probe_pause = std::chrono::milliseconds(50);
    timings.package_release_limit = std::chrono::milliseconds(400);
    timings.package_release_pause = std::chrono::milliseconds(50);
    timings.exit_delay = std::chrono::milliseconds(150);
    scheduled_exit_delay_ = timings.exit_delay;
  }

  void TearDown() override {
    // A restore still running must not outlive the fixture's callbacks.
    for (int i = 0; i < 200 && shell::legacy_restore_running().load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nor may a hand-off's exit thread that is still asleep.
    std::this_thread::sleep_for(scheduled_exit_delay_ + std::chrono::milliseconds(100));
    shell::set_debug_switch_for_testing(std::nullopt);
    shell::reset_log_writer_for_testing();
    for (const char* name : {"VORNW_LEGACY_DOUBLE_JOURNAL", "VORNW_LEGACY_DOUBLE_SCENARIO"}) ::unsetenv(name);
  }

  std::filesystem::path program() const { return box_.program(); }
  std::filesystem::path download_root() const { return box_.root() / "dl"; }
  // delivery_download_dir's folder for the game.
  std::filesystem::path download_dir() const { return download_root() / "82"; }
  std::filesystem::path journal_path() const { return box_.root() / "doubles.jsonl"; }
  std::filesystem::path scenario_path() const { return box_.root() / "doubles.json"; }

  void scenario(const nlohmann::json& s) const { std::ofstream(scenario_path()) << s.dump(); }

  // Copies the double into the folder under the name.
  std::filesystem::path place_double(const std::filesystem::path& folder, const std::string& name) const {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    std::filesystem::copy_file(VORNW_LEGACY_CLIENT_DOUBLE, target, std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    return target;
  }
  void place_both_exes() const {
    place_double(program(), "Vorn.net Launcher.exe");
    place_double(program(), "Vorn.net.exe");
  }

  // The doubles' journal lines of one role.
  std::vector<nlohmann::json> journal(const std::string& role) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(journal_path());
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["role"] == role) lines.push_back(entry);
    }
    return lines;
  }

  // Waits (at most 10 s) until the journal holds a line of the role with the event, or any line of it.
  bool wait_for_journal(const std::string& role, const std::string& event = {}) const {
    for (int i = 0; i < 200; ++i) {
      for (const auto& line : journal(role))
        if (event.empty() || line.value("event", "") == event) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The older client double, started with the scenario's "client" part; the
  // call returns once it holds what it was told to.
  std::unique_ptr<platform::ChildProcess> start_older_client(const nlohmann::json& client) {
    std::filesystem::remove(journal_path());
    auto s = nlohmann::json::object();
    s["client"] = client;
    scenario(s);
    platform::ProcessOptions options;
    options.program = place_double(box_.root() / "running", "Vorn.net.exe");
    options.capture_output = false;
    auto child = std::move(*platform::start_process(options));
    EXPECT_TRUE(wait_for_journal("client", "holding"));
    return child;
  }

  // The switch back with the settings as the test left them.
  Result<LegacyRestoreStatus> open_or_restore() {
    return shell::legacy_launcher_open_or_restore(host_, *settings_, *probe_settings_,
                                                  shell::LegacyPathSettings::from_environment());
  }
  // The restore thread's body, run on this thread.
  void restore_thread(const std::filesystem::path& folder, const std::filesystem::path& launcher,
                      const std::filesystem::path& installer) {
    shell::legacy_restore_thread(host_, *settings_, *probe_settings_, folder, launcher, installer);
  }

  // The restore's progress events so far, each sent to every window.
  std::vector<LegacyRestoreProgress> events() {
    std::vector<LegacyRestoreProgress> out;
    for (const auto& e : sink_.events()) {
      EXPECT_EQ(e.name, "vornw:legacy-launcher-restore");
      EXPECT_EQ(e.target, shell::EventTarget::all);
      auto progress = read_json_value<LegacyRestoreProgress>(e.payload);
      EXPECT_TRUE(progress) << e.json_text;
      if (progress) out.push_back(std::move(*progress));
    }
    return out;
  }
  void clear_events() { sink_.clear(); }
  std::vector<int> exit_codes() {
    std::lock_guard guard(mutex_);
    return exit_codes_;
  }
  // Waits (at most `limit`) until the restore flag is down again.
  bool wait_restore_end(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (shell::legacy_restore_running().load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool wait_exit_called(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !exit_codes_.empty(); });
  }

  // Every log record of the category so far.
  std::vector<nlohmann::json> log_records(std::string_view category = shell::kLegacyRestoreCategory) {
    std::vector<nlohmann::json> records;
    for (const auto& file : std::filesystem::directory_iterator(box_.root() / "log")) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line);
        if (record["category"] == category) records.push_back(record);
      }
    }
    return records;
  }
  bool has_record(std::string_view message) {
    for (const auto& r : log_records())
      if (r["message"] == message) return true;
    return false;
  }

  Sandbox box_;
  // The settings the switch back and the restore are given; tests change
  // them before the step that takes them.
  std::shared_ptr<shell::LegacyLauncherSettings> settings_ = std::make_shared<shell::LegacyLauncherSettings>();
  std::shared_ptr<shell::SignatureProbeSettings> probe_settings_ =
      std::make_shared<shell::SignatureProbeSettings>(shell::SignatureProbeSettings::from_environment());
  // What a switch back asks the delivery engine to cancel.
  std::shared_ptr<DeliveryTasksDouble> delivery_tasks_ = std::make_shared<DeliveryTasksDouble>();
  testkit::RecordingEventSink sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> exit_codes_;
  std::shared_ptr<WorldHost> host_ = std::make_shared<WorldHost>(*this);
  std::chrono::milliseconds scheduled_exit_delay_{0};
};

}  // namespace vornw::testing
