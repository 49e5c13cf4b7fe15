/*
 * Reads the install module's settings from environment variables. Unset or unusable values fall
 * back to defaults or are left out, so loading has no error result of its own.
 */
#include "shell/legacy_install/legacy_install_settings.h"

#include "base/env_settings.h"
#include "base/utf.h"

namespace vornw::shell {

std::vector<std::string> read_deep_scan_roots(std::string_view text) {
  std::vector<std::string> roots;
  while (!text.empty()) {
    // Each round takes the text up to the next colon and drops it with its colon. "/a::/b" gives
    // /a and /b, since the empty middle part is skipped, while ":" leaves nothing and so gives the
    // root.
    const std::size_t end = text.find(':');
    const std::string_view root = text.substr(0, end);
    if (!root.empty()) roots.emplace_back(root);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (roots.empty()) roots.emplace_back("/");
  return roots;
}

AccountEnvironment AccountEnvironment::from_environment() {
  // An empty variable is treated like an unset one, so users of these fields need only check for
  // presence.
  auto read = [](const char* name) -> std::optional<std::string> {
    auto value = env_value(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  return AccountEnvironment{read("SUDO_USER"), read("SUDO_UID"), read("PKEXEC_UID"), read("HOME")};
}

LegacyInstallSettings LegacyInstallSettings::from_environment() {
  LegacyInstallSettings s;
  // A value that is not UTF-8 counts as unset.
  if (auto value = env_value(kDeepScanRootsVariable); value && is_valid_utf8(*value))
    s.deep_scan_roots = read_deep_scan_roots(*value);
  s.accounts = AccountEnvironment::from_environment();
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ProgramData", "LOCALAPPDATA",
                           "APPDATA", "TEMP", "TMPDIR"}) {
    if (auto value = env_text(name)) s.known_folders.push_back(std::move(*value));
  }
  return s;
}

}  // namespace vornw::shell
