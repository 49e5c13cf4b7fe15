// Compiled with VORNW_TESTING=1 in a test build only; without it every switch
// is absent, and so is every variable's name.
#include "platform/test_seams.h"

#include <cstdlib>

#ifndef VORNW_TESTING
#define VORNW_TESTING 0
#endif

namespace vornw::platform {

#if VORNW_TESTING
namespace {

std::optional<std::filesystem::path> path_of(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

bool is_test_build() { return true; }
std::optional<std::filesystem::path> message_box_log_for_testing() { return path_of(kMessageBoxLogVariable); }
std::optional<std::filesystem::path> runtime_versions_file_for_testing() {
  return path_of(kRuntimeVersionsFileVariable);
}
std::optional<std::filesystem::path> launcher_snapshots_for_testing() { return path_of(kLauncherSnapshotsVariable); }
std::optional<std::string> webkit_version_for_testing() {
  const char* value = std::getenv(kWebkitVersionVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
#else
bool is_test_build() { return false; }
#endif

}  // namespace vornw::platform
