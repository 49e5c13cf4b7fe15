/*
 * Starts from the built-in defaults and replaces either restore address when its environment
 * variable yields a value; time limits and retries keep their defaults.
 */
#include "shell/legacy_launcher/legacy_launcher_settings.h"

#include "base/env_settings.h"

namespace vornw::shell {

LegacyLauncherSettings LegacyLauncherSettings::from_environment() {
  LegacyLauncherSettings s;
  if (auto url = env_text("VORNW_LEGACY_RESTORE_CONFIG_URL")) s.restore.config_url = std::move(*url);
  if (auto url = env_text("VORNW_LEGACY_RESTORE_INSTALLER_URL")) s.restore.builtin_installer_url = std::move(*url);
  return s;
}

}  // namespace vornw::shell
