// Compiled with VORNW_TESTING=1 in a test build only; without it every switch
// is absent, and so is every variable's name.
#include "platform/test_seams.h"

#include "base/env_settings.h"

#include <cstdlib>

#ifndef VORNW_TESTING
#define VORNW_TESTING 0
#endif

namespace vornw::platform {

#if VORNW_TESTING
namespace {

std::optional<std::filesystem::path> path_of(const char* variable) {
  auto value = env_text(variable);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

}  // namespace

bool is_test_build() { return true; }
std::optional<std::filesystem::path> message_box_log_for_testing() { return path_of(kMessageBoxLogVariable); }
std::optional<std::filesystem::path> runtime_versions_file_for_testing() {
  return path_of(kRuntimeVersionsFileVariable);
}
std::optional<std::filesystem::path> launcher_snapshots_for_testing() { return path_of(kLauncherSnapshotsVariable); }
std::optional<std::string> webkit_version_for_testing() { return env_text(kWebkitVersionVariable); }
#else
bool is_test_build() { return false; }
#endif

}  // namespace vornw::platform
