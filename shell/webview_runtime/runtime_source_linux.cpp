#include "shell/webview_runtime/runtime_source.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/text_lines.h"
#include "framework/web_engine.h"
#include "platform/atomic_file.h"
#include "platform/test_seams.h"
#include "shell/webview_runtime/runtime_version.h"

// The newest engine interfaces the framework calls (script message replies,
// the asynchronous function call of the web view) came with 2.40; the bar may
// not be set below them. (The build refuses a bar above the engine headers the
// framework is built with: see CMakeLists.txt.)
static_assert(VORNW_WEBKIT_MINIMUM_MAJOR > 2 || (VORNW_WEBKIT_MINIMUM_MAJOR == 2 && VORNW_WEBKIT_MINIMUM_MINOR >= 40),
              "VORNW_WEBKIT_MINIMUM_VERSION is older than the engine interfaces the framework uses (2.40)");

namespace vornw::shell {
namespace {

// Only a test build reads the stand-in file.
std::optional<std::filesystem::path> testing_file() {
#ifdef VORNW_TESTING
  return platform::runtime_versions_file_for_testing();
#else
  return std::nullopt;
#endif
}

// Line `index` (0-based) of the test file; "" when it is missing.
Result<std::string> testing_line(const std::filesystem::path& file, std::size_t index) {
  auto text = platform::read_file(file);
  if (!text) return fail(text.error());
  const auto lines = split_lines(*text);
  return index < lines.size() ? std::string(lines[index]) : std::string();
}

}  // namespace

std::optional<std::string> query_runtime_version_key(std::size_t index) {
  auto file = testing_file();
  if (!file || index >= kRuntimeVersionKeys.size()) return std::nullopt;
  auto line = testing_line(*file, index);
  if (!line || line->empty()) return std::nullopt;
  return find_version_word(*line);
}

bool runtime_is_web_engine() { return !testing_file(); }

std::string web_engine_bar() {
  return fmt::format("{}.{}.0", VORNW_WEBKIT_MINIMUM_MAJOR, VORNW_WEBKIT_MINIMUM_MINOR);
}

std::optional<std::string> detect_installed_runtime() {
  if (!testing_file()) {
#ifdef VORNW_TESTING
    if (auto version = platform::webkit_version_for_testing()) return version;
#endif
    return framework::web_engine_version();
  }
  std::optional<std::string> best;
  for (std::size_t i = 0; i < kRuntimeVersionKeys.size(); ++i) {
    auto version = query_runtime_version_key(i);
    if (!version) continue;
    if (!best || runtime_version_at_least(*version, *best)) best = std::move(version);
  }
  return best;
}

std::string installed_runtime_bar() {
  if (testing_file()) return std::string(kDefaultMinimumRuntimeVersion);
  return web_engine_bar();
}

Result<std::uint32_t> read_windows_build(std::string_view build_text) {
  auto file = testing_file();
  if (!file) return find_build_word(build_text);
  auto line = testing_line(*file, 3);
  if (!line) return fail(fmt::format("读取 Windows Build 失败：{}", line.error()));
  return find_build_word(*line);
}

}  // namespace vornw::shell
