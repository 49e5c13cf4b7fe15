#pragma once
// The install folder module's settings: made from the environment once when
// the shell sets up, registered with the application and handed by the
// module's commands to the code that needs them.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shell/legacy_install/account_folders.h"

namespace vornw::shell {

inline constexpr const char* kDeepScanRootsVariable = "VORNW_DEEP_SCAN_ROOTS";

struct LegacyInstallSettings {
  // The roots that a deep scan searches, in place of fixed drives:
  // VORNW_DEEP_SCAN_ROOTS (folders separated by ":"), else {"/"}.
  std::vector<std::string> deep_scan_roots{"/"};
  // The pause before the second deletion attempt of clear and redownload;
  // later ones wait two and three times as long.
  std::chrono::milliseconds delete_retry_delay{350};
  // What a clear and redownload never deletes, as the environment names it:
  // the people's accounts, and the well-known folders (the values of
  // XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, ProgramData, LOCALAPPDATA,
  // APPDATA, TEMP and TMPDIR that are set, in that order).
  AccountEnvironment accounts;
  std::vector<std::string> known_folders;

  static LegacyInstallSettings from_environment();
};

// The folders of a ":"-separated list, empty parts skipped; {"/"} when none is left.
std::vector<std::string> read_deep_scan_roots(std::string_view text);

}  // namespace vornw::shell
