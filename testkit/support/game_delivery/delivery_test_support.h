#pragma once
// Test helper for game delivery: a sandbox with the file log switched on, the
// engine's services with the settings a test may change, the delivery events
// a recording sink saw, and tasks put into the state directly.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_set/events.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_delivery/delivery_services.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/linknode/linknode.h"
#include "testkit/events/recording_event_sink.h"

namespace vornw::testing {

using SeenEvent = testkit::RecordedEvent;
using testkit::RecordingEventSink;

class DeliveryWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root writes the folders above the game folder, as on a player's
    // machine: a folder every account may write refuses the game's programs.
    ::chmod(box_.root().c_str(), 0755);
    shell::reset_log_writer_for_testing();
    ::setenv("VORNW_LOG_DIR", (box_.root() / "log").c_str(), 1);
    std::filesystem::create_directories(box_.root() / "log");
    shell::set_debug_switch_for_testing(true);
    state_ = shell::game_delivery_state_new();
    services_.events = sink_;
    services_.settings = settings_;
    services_.paths = path_settings_;
    services_.install = install_settings_;
    services_.probe = probe_settings_;
    services_.forced_update = [](const std::filesystem::path&) -> Status {
      return fail("this test runs no forced update");
    };
  }
  void TearDown() override {
    shell::set_debug_switch_for_testing(std::nullopt);
    shell::reset_log_writer_for_testing();
  }

  // Where the engine's events go.
  shell::EventSink& sink() { return *sink_; }

  // Adds a task in the status given; its id is returned.
  std::string add_task(DeliveryTaskStatus status = DeliveryTaskStatus::Queued, double progress = 0) {
    auto id = shell::next_task_id(*state_).value();
    (void)state_->with_data([&](shell::GameDeliveryData& d) {
      shell::DeliveryTaskEntry entry;
      entry.task.task_id = id;
      entry.task.game_id = "82";
      entry.task.status = status;
      entry.task.progress_rate = progress;
      entry.install_dir = box_.root() / "install";
      entry.download_dir = box_.root() / "download";
      d.tasks.emplace(id, entry);
    });
    return id;
  }

  DeliveryTask task(const std::string& id) { return shell::task_context(*state_, id).value().task; }

  std::vector<SeenEvent> events() { return sink_->events(); }

  // Every log record written so far, optionally only one category.
  std::vector<nlohmann::json> log_records(std::string_view category = {}) {
    std::vector<nlohmann::json> records;
    for (const auto& file : std::filesystem::directory_iterator(box_.root() / "log")) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line);
        if (category.empty() || record["category"] == category) records.push_back(record);
      }
    }
    return records;
  }

  Sandbox box_;
  // The settings the engine reads: the environment's, changed by tests
  // before the steps that read them run.
  std::shared_ptr<shell::DeliverySettings> settings_ =
      std::make_shared<shell::DeliverySettings>(shell::DeliverySettings::from_environment());
  // The signature probe the engine runs: the environment's, changed by
  // tests in the same way.
  std::shared_ptr<shell::SignatureProbeSettings> probe_settings_ =
      std::make_shared<shell::SignatureProbeSettings>(shell::SignatureProbeSettings::from_environment());
  // The default install folder lies in the sandbox: a game installed on the
  // machine never changes what the delivery finds.
  std::shared_ptr<shell::LegacyPathSettings> path_settings_ =
      std::make_shared<shell::LegacyPathSettings>(shell::LegacyPathSettings{box_.root() / "default" / "ArdentHero"});
  std::shared_ptr<shell::LegacyInstallSettings> install_settings_ =
      std::make_shared<shell::LegacyInstallSettings>(shell::LegacyInstallSettings::from_environment());
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  // What the engine takes from the shell: the sink and settings above, and a
  // forced update that a test puts in place when its run gets that far.
  shell::DeliveryServices services_;
  std::shared_ptr<shell::GameDeliveryState> state_;
};

}  // namespace vornw::testing
