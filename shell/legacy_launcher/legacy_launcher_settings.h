#pragma once
// The legacy launcher's settings: the restore's addresses, time limits and
// curl's retries, and the switch's time limits and pauses. Made from the
// environment once when the shell sets up and handed to the switch back by
// the module's commands.
#include <chrono>
#include <string>

namespace vornw::shell {

struct LegacyRestoreSettings {
  // The shared remote configuration document and the address used without it
  // (VORNW_LEGACY_RESTORE_CONFIG_URL, VORNW_LEGACY_RESTORE_INSTALLER_URL).
  std::string config_url = "https://config.vornw.com/config/login-backgrounds.json";
  std::string builtin_installer_url = "https://res.vornw.com/legacy/VornNetSetup.exe";
  // The installer's name in the program folder, whatever address it came from.
  std::string installer_file_name = "VornNetSetup.exe";
  // Certificate authorities of the configuration request (empty: the system's).
  std::string ca_file;
  std::chrono::milliseconds config_connect_timeout{10'000};
  std::chrono::milliseconds config_total_timeout{30'000};
  // curl's --retry and --retry-delay (seconds) for the installer download.
  int download_retries = 5;
  int download_retry_delay_seconds = 2;
  std::chrono::milliseconds download_poll{500};
  std::chrono::milliseconds install_poll{700};
};

// Time limits and pauses of the switch, shrunk by tests.
struct SwitchBackTimings {
  // How long a running older client may take to go away, and the pause between probes.
  std::chrono::milliseconds client_exit_limit{15'000};
  std::chrono::milliseconds client_probe_pause{200};
  std::chrono::milliseconds semaphore_wait{10};
  // How long a process may keep a partial package open after the downloads
  // were stopped, and the pause between looks.
  std::chrono::milliseconds package_release_limit{10'000};
  std::chrono::milliseconds package_release_pause{100};
  // From the hand-off to the end of the process.
  std::chrono::milliseconds exit_delay{800};
};

struct LegacyLauncherSettings {
  LegacyRestoreSettings restore;
  SwitchBackTimings switch_back;

  // The defaults with the restore's addresses of the environment.
  static LegacyLauncherSettings from_environment();
};

}  // namespace vornw::shell
