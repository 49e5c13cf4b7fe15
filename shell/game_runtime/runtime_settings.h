#pragma once
// The time limits and intervals of the game runtime: a settings object with
// the system's values, registered with the application when the shell sets up
// and handed to the runtime in its context; tests hand in shrunk ones.
#include <chrono>

namespace vornw::shell {

struct RuntimeTimings {
  // An "updating" record is logged again once this much has passed (whole
  // seconds above 2).
  std::chrono::milliseconds updating_log_interval{3000};
  // An update success counts for this long.
  std::chrono::milliseconds update_success_freshness{std::chrono::hours(1)};
  // Launcher bridge: the window thread's report, the semaphore wait.
  std::chrono::milliseconds bridge_report_limit{3000};
  std::chrono::milliseconds semaphore_wait{10};
  // Version check.
  std::chrono::milliseconds version_answer_limit{15000};
  std::chrono::milliseconds version_poll{120};
  std::chrono::milliseconds version_grace{800};
  std::chrono::milliseconds version_grace_poll{80};
  // Hot update driver.
  std::chrono::milliseconds hot_poll_pause{150};
  std::chrono::milliseconds hot_heartbeat{800};
  std::chrono::milliseconds hot_guard_delay{30000};
  std::chrono::milliseconds hot_probe_interval{2000};
  std::chrono::milliseconds hot_overall_limit{std::chrono::seconds(7200)};
  std::chrono::milliseconds hot_inactivity_limit{std::chrono::seconds(180)};
  std::chrono::milliseconds hot_companion_grace{500};
  std::chrono::milliseconds hot_companion_poll{25};
  // Launch: the pause between two updater probes, and how often the waiting
  // record is published at most.
  std::chrono::milliseconds updater_wait_poll{500};
  std::chrono::milliseconds updater_wait_publish{800};
  // Before an updater starts on a folder: how long an updater of that folder
  // that still runs is waited for (probed every updater_wait_poll).
  std::chrono::milliseconds updater_update_wait_limit{std::chrono::seconds(120)};

  // The system's values: no variable changes them.
  static RuntimeTimings from_environment() { return {}; }
};

// A duration as whole seconds, for the texts that name a limit ("超过 30 秒").
long long whole_seconds(std::chrono::milliseconds d);

}  // namespace vornw::shell
