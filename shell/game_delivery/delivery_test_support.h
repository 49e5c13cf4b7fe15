#pragma once
// Test helper for game delivery: a sandbox with the file log switched on, a
// headless application with the delivery settings a test may change, the
// delivery events seen on their way out, and tasks put into the state
// directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/linknode/linknode.h"

namespace vornw::testing {

struct SeenEvent {
  std::string name;
  nlohmann::json payload;
};

class DeliveryWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::reset_log_writer_for_testing();
    ::setenv("VORNW_LOG_DIR", (box_.root() / "log").c_str(), 1);
    std::filesystem::create_directories(box_.root() / "log");
    shell::set_debug_switch_for_testing(true);
    state_ = shell::game_delivery_state_new();
    app_ = build_app();
    shell::set_delivery_event_observer_for_testing([this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard guard(events_mutex_);
      events_.push_back({std::string(name), payload});
    });
  }
  void TearDown() override {
    shell::set_delivery_event_observer_for_testing(nullptr);
    shell::set_debug_switch_for_testing(std::nullopt);
    shell::reset_log_writer_for_testing();
  }

  // A headless application with the delivery and signature probe settings and,
  // when `with_state`, the delivery state registered.
  framework::App build_app(bool with_state = false) {
    framework::Builder builder;
    builder.manage(settings_);
    builder.manage(probe_settings_);
    builder.manage(path_settings_);
    if (with_state) builder.manage(state_);
    return *builder.build_headless_for_testing();
  }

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

  std::vector<SeenEvent> events() {
    std::lock_guard guard(events_mutex_);
    return events_;
  }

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
  // The settings the application reads: the environment's, changed by tests
  // before the steps that read them run.
  std::shared_ptr<shell::DeliverySettings> settings_ =
      std::make_shared<shell::DeliverySettings>(shell::DeliverySettings::from_environment());
  // The signature probe the application runs: the environment's, changed by
  // tests in the same way.
  std::shared_ptr<shell::SignatureProbeSettings> probe_settings_ =
      std::make_shared<shell::SignatureProbeSettings>(shell::SignatureProbeSettings::from_environment());
  // The default install folder lies in the sandbox: a game installed on the
  // machine never changes what the delivery finds.
  std::shared_ptr<shell::LegacyPathSettings> path_settings_ =
      std::make_shared<shell::LegacyPathSettings>(shell::LegacyPathSettings{box_.root() / "default" / "ArdentHero"});
  framework::App app_;
  std::shared_ptr<shell::GameDeliveryState> state_;
  std::mutex events_mutex_;
  std::vector<SeenEvent> events_;
};

}  // namespace vornw::testing
