#pragma once
// Where the installed web-view runtime's version and the OS build come from.
// On Linux the runtime is the web engine itself, already loaded in this
// process: its version functions give the installed version, and the bar is
// the oldest engine release whose interfaces the framework uses (the CMake
// setting VORNW_WEBKIT_MINIMUM_VERSION). No download can change that engine;
// only the system's package can. A test-only file can stand in for the
// installer road (see below).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/test_seams.h"

namespace vornw::shell {

// Names a file whose lines 1 to 3 are the raw outputs of the three runtime
// version keys, in their order (an empty or missing line: the key yields
// none), and whose line 4 is the raw output of the build query. With it the
// bar is kDefaultMinimumRuntimeVersion. Read in test builds only
// (platform/test_seams.h).
#ifdef VORNW_TESTING
inline constexpr const char* kRuntimeVersionsForTestingVariable = platform::kRuntimeVersionsFileVariable;
#endif

inline constexpr std::string_view kDefaultMinimumRuntimeVersion = "109.0.0.0";

// The system package that carries the web engine.
inline constexpr std::string_view kWebkitPackage = "libwebkit2gtk-4.1-0";

// Whether the runtime is the web engine of this process (no installer-road
// test file): then nothing but the system package can bring it up to the bar.
bool runtime_is_web_engine();

// The engine bar as "major.minor.0".
std::string web_engine_bar();

// The runtime's client keys, read in this order.
inline constexpr std::array<std::string_view, 3> kRuntimeVersionKeys = {
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    "HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    "HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
};

// The version text of key `index` (0 to 2) from the test file, by the word
// rule of find_version_word; none without the file, when it cannot be read,
// or when the line yields no version.
std::optional<std::string> query_runtime_version_key(std::size_t index);

// The greatest version of the three keys (the later key on a tie) with the
// test file; else the web engine's own version ("2.50.6", or the test
// version). None when nothing yields a version.
std::optional<std::string> detect_installed_runtime();

// The bar of an installed runtime: web_engine_bar(), or
// kDefaultMinimumRuntimeVersion with the test file.
std::string installed_runtime_bar();

// The build from line 4 of the test file, else from `build_text`, by the rule
// of find_build_word. Errors: "读取 Windows Build 失败：{}" (the test file cannot
// be read), "无法识别 Windows Build。".
Result<std::uint32_t> read_windows_build(std::string_view build_text);

}  // namespace vornw::shell
