// A small host over the delivery modules, for the tests that kill the process
// running a task: `start` creates the task; `restart` brings back an
// unfinished download (resuming it) or, when none is left, creates a task
// that carries on. Each waits for the task to end and prints it as one JSON
// line. Every delivery event is appended to the file named by
// VORNW_DELIVERY_EVENTS; with VORNW_DELIVERY_STALL ("download", "verify",
// "install", "recorded" or "update") the run stalls at that point
// (mid-download, at the start of the MD5 check, after two unpacked files,
// once the install path is recorded but before the client's files are in
// place, in the forced update) and writes {"stalled":true}, so that a test
// can kill it there. The forced game update after the install succeeds at
// once and writes {"updated":<folder>}. `restart` first runs an update that
// a recorded install still owes. Folders and CDN settings come from the
// environment; the default install folder from
// VORNW_DELIVERY_DEFAULT_INSTALL_DIR when it is set; the signature probe that
// checks the unpacked programs from VORNW_DELIVERY_SIGNATURE_PROBE (its roots
// from VORNW_TRUSTED_ROOTS). With VORNW_DELIVERY_REAL_UPDATE=1 the forced
// update is the real one: the game's updater of the unpacked folder.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/delivery_pipeline.h"
#include "shell/game_delivery/delivery_recovery.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/game_runtime/background_update.h"
#include "shell/game_runtime/runtime_context.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/record.h"

using namespace vornw;
using namespace vornw::shell;

namespace {

bool stall_point(std::string_view stall, std::string_view event, const nlohmann::json& t) {
  const std::string stage = t.value("pipeline_stage", "");
  if (stall == "download") return stage == "download" && t.value("downloaded_bytes", 0) > 0 && t.value("speed_bytes_per_sec", 0) > 0;
  if (stall == "verify") return event == events::delivery_task_state_changed.name && stage == "verify";
  if (stall == "install") {
    return event == events::delivery_task_progress.name && stage == "install" && t.value("verified_file_count", 0) >= 2;
  }
  return false;
}

// Appends each event to the events file and stalls where asked.
class EventsFileSink final : public EventSink {
 public:
  EventsFileSink(const char* events_file, const char* stall, std::mutex& mutex)
      : events_file_(events_file), stall_(stall), mutex_(mutex) {}
  Status send(std::string_view event, EventTarget, std::string json_text) override {
    if (!events_file_) return {};
    const auto payload = nlohmann::json::parse(json_text);
    std::lock_guard guard(mutex_);
    std::ofstream(events_file_, std::ios::app) << nlohmann::json{{"event", event}, {"task", payload}}.dump() << std::endl;
    if (stall_ && stall_point(stall_, event, payload)) {
      std::ofstream(events_file_, std::ios::app) << nlohmann::json{{"stalled", true}}.dump() << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    return {};
  }

 private:
  const char* events_file_;
  const char* stall_;
  std::mutex& mutex_;
};

// The runtime's own events: no window takes them here.
class NoWindows final : public EventSink {
 public:
  Status send(std::string_view, EventTarget, std::string) override { return {}; }
};

bool finished(DeliveryTaskStatus s) {
  return s == DeliveryTaskStatus::Completed || s == DeliveryTaskStatus::Failed || s == DeliveryTaskStatus::Cancelled;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  const char* events_file = std::getenv("VORNW_DELIVERY_EVENTS");
  const char* stall = std::getenv("VORNW_DELIVERY_STALL");
  LegacyPathSettings path_settings = LegacyPathSettings::from_environment();
  if (const char* folder = std::getenv("VORNW_DELIVERY_DEFAULT_INSTALL_DIR"); folder && *folder) {
    path_settings.default_install_dir = folder;
  }
  SignatureProbeSettings probe_settings = SignatureProbeSettings::from_environment();
  if (const char* probe = std::getenv("VORNW_DELIVERY_SIGNATURE_PROBE"); probe && *probe) {
    probe_settings.program = probe;
    probe_settings.timeout = std::chrono::seconds(20);
  }
  std::mutex events_mutex;
  const auto stall_here = [&](std::string_view point) {
    if (!stall || point != stall) return;
    std::lock_guard guard(events_mutex);
    if (events_file) std::ofstream(events_file, std::ios::app) << nlohmann::json{{"stalled", true}}.dump() << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(60));
  };
  set_install_step_hook_for_testing(stall_here);
  const char* real_update = std::getenv("VORNW_DELIVERY_REAL_UPDATE");
  const bool real = real_update && std::string_view(real_update) == "1";
  DeliverySettings settings = DeliverySettings::from_environment();
  settings.preparing_wait = std::chrono::milliseconds(10);
  settings.retry_backoff_unit = std::chrono::milliseconds(50);

  auto state = game_delivery_state_new();
  // The engine's services: the events go to the file and, unless the real
  // one is asked for, the forced update succeeds at once.
  DeliveryServices services;
  services.events = std::make_shared<EventsFileSink>(events_file, stall, events_mutex);
  services.settings = std::make_shared<const DeliverySettings>(std::move(settings));
  services.paths = std::make_shared<const LegacyPathSettings>(std::move(path_settings));
  services.install = std::make_shared<const LegacyInstallSettings>(LegacyInstallSettings::from_environment());
  services.probe = std::make_shared<const SignatureProbeSettings>(probe_settings);
  if (real) {
    const RuntimeContext runtime{std::make_shared<NoWindows>(), RuntimeTimings{}, probe_settings};
    auto runtime_state = std::make_shared<LegacyRuntimeState>();
    services.forced_update = [runtime, runtime_state](const std::filesystem::path& folder) {
      return post_install_forced_update(runtime, runtime_state, folder);
    };
  } else {
    services.forced_update = [&](const std::filesystem::path& folder) -> Status {
      stall_here("update");
      std::lock_guard guard(events_mutex);
      if (events_file) {
        std::ofstream(events_file, std::ios::app) << nlohmann::json{{"updated", folder.string()}}.dump() << std::endl;
      }
      return {};
    };
  }

  std::string id;
  if (mode == "restart") {
    auto owed = recover_owed_update(services, state);
    if (owed && *owed) id = (*owed)->task_id;
  }
  // Both recoveries run, as at the shell's start-up.
  if (mode == "restart") {
    auto restored = recover_unfinished_downloads(services, *state);
    if (!restored) {
      std::cout << nlohmann::json{{"error", restored.error()}}.dump() << std::endl;
      return 4;
    }
    if (*restored && id.empty()) {
      id = (*restored)->task_id;
      if (!restart_task(services, state, id, false)) return 5;
    }
  }
  if (id.empty()) {
    auto created = delivery_task_create(services, state, {std::string(kServedGameId), DeliveryTaskType::Download, {}, {}, {}, mode});
    if (!created) return 6;
    id = created->task_id;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    auto context = task_context(*state, id);
    if (context && finished(context->task.status)) {
      std::cout << write_json(context->task) << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 7;
}
