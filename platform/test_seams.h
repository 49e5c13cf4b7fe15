#pragma once
// Every switch of the environment that exists for tests, in one place. Only a
// test build (the CMake option VORNW_TESTING) reads them; the player's program
// is built without them, reads none of these variables and never names them.
#include <filesystem>
#include <optional>
#include <string>

namespace vornw::platform {

// Whether this program was built as a test build.
bool is_test_build();

#ifdef VORNW_TESTING
inline constexpr const char* kMessageBoxLogVariable = "VORNW_TEST_MESSAGE_BOX_LOG";
inline constexpr const char* kRuntimeVersionsFileVariable = "VORNW_WEBVIEW_RUNTIME_VERSIONS_FOR_TESTING";
inline constexpr const char* kWebkitVersionVariable = "VORNW_WEBKIT_VERSION_FOR_TESTING";
inline constexpr const char* kLauncherSnapshotsVariable = "VORNW_TEST_LAUNCHER_SNAPSHOTS";

// The file that message boxes are recorded in instead of being shown
// (VORNW_TEST_MESSAGE_BOX_LOG); none outside a test build.
std::optional<std::filesystem::path> message_box_log_for_testing();

// The file that stands in for the web-view runtime's version source
// (VORNW_WEBVIEW_RUNTIME_VERSIONS_FOR_TESTING); none outside a test build.
std::optional<std::filesystem::path> runtime_versions_file_for_testing();

// The version the web engine reports in place of its own
// (VORNW_WEBKIT_VERSION_FOR_TESTING); none outside a test build.
std::optional<std::string> webkit_version_for_testing();

// The folder that receives a picture of every paint of the launcher's dialog
// (VORNW_TEST_LAUNCHER_SNAPSHOTS); none outside a test build.
std::optional<std::filesystem::path> launcher_snapshots_for_testing();
#endif

}  // namespace vornw::platform
