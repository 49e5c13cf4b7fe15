/*
 * Runs an external folder chooser as a child process and turns its exit code and output into a
 * folder, a cancellation or an error. A call first claims a process-wide flag, then asks for the
 * owner window, runs the chooser and blocks until it ends, logs the outcome and releases the flag.
 * The chooser's arguments are built from the location of the program folder, so the dialog can
 * open near the running installation.
 */
#include "shell/legacy_install/install_picker.h"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/monotonic_clock.h"
#include "base/utf.h"
#include "platform/process.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/program_dirs.h"

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBusyText = "目录选择窗口已经打开，请先完成或取消当前选择。";

// True from the moment a call claims the picker until its outcome is logged or the owner lookup
// fails.
std::atomic<bool> picker_busy{false};
#ifdef VORNW_TESTING
TestSeam<fs::path> picker_program_seam;
#endif

// Invalid bytes are replaced before trimming, so the trimming works on valid UTF-8. The result is
// a copy because the trimmed view points into the local string.
std::string trim_output(std::string_view bytes) {
  std::string text = sanitize_utf8(bytes);
  return std::string(trim_unicode(text));
}

// The parent of the program folder joined with ArdentHero, and that parent.
std::vector<std::string> preselection_args() {
  // With the program in /games/Vorn.net this gives --default /games/ArdentHero --fallback /games.
  // With /Vorn.net the parent is the root, which is its own parent, so only --default /ArdentHero
  // is passed. An unknown program folder, or one without a distinct parent, gives no arguments and
  // leaves the starting folder to the chooser.
  auto dir = program_dir();
  if (!dir) return {};
  const fs::path parent = dir->parent_path();
  if (parent.empty() || parent == *dir) return {};
  std::vector<std::string> args = {"--default", (parent / "ArdentHero").string()};
  if (parent.has_parent_path() && parent.parent_path() != parent) {
    args.push_back("--fallback");
    args.push_back(parent.string());
  }
  return args;
}

}  // namespace

fs::path folder_picker_program() {
#ifdef VORNW_TESTING
  if (auto program = picker_program_seam.get()) return *program;
#endif
  auto dir = program_dir();
  return (dir ? *dir : fs::path(".")) / "vornw-folder-picker";
}

#ifdef VORNW_TESTING
void set_folder_picker_program_for_testing(std::optional<fs::path> program) {
  picker_program_seam.set_for_testing(std::move(program));
}
#endif

Result<std::optional<std::string>> pick_install_directory_dialog(std::uint64_t owner) {
  platform::ProcessOptions options;
  options.program = folder_picker_program();
  // Folders travel as arguments of their own: no quoting of any kind.
  options.args = {"--owner", std::to_string(owner)};
  for (auto& arg : preselection_args()) options.args.push_back(std::move(arg));
  options.die_with_parent = true;
  auto run = platform::run_process(options);
  if (!run) return fail("打开目录选择框失败: " + run.error());
  // A cancellation is exit code 0 with blank output, so a non-zero code is a real failure and
  // carries the trimmed stderr.
  if (run->exit_code != 0)
    return fail(fmt::format("目录选择执行失败（exit code: {}）: {}", run->exit_code, trim_output(run->err)));
  std::string chosen = trim_output(run->out);
  while (!chosen.empty() && (chosen.back() == '\r' || chosen.back() == '\n')) chosen.pop_back();
  while (!chosen.empty() && (chosen.front() == '\r' || chosen.front() == '\n')) chosen.erase(0, 1);
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(chosen));
}

Result<LegacyPickDirectoryResult> legacy_pick_install_directory(const PickerOwner& owner) {
  bool expected = false;
  // Testing and setting the flag in one atomic step keeps two threads from both opening a dialog.
  if (!picker_busy.compare_exchange_strong(expected, true)) {
    write_log(DiagnosticLogLevel::Warning, "legacy.install.picker.busy", kBusyText);
    return fail(kBusyText);
  }
  // The flag is already held here, so the failure branch has to release it or later calls would be
  // refused as busy.
  auto handle = owner();
  if (!handle) {
    picker_busy.store(false);
    return fail("获取目录选择框所属窗口失败: " + handle.error());
  }
  const auto started = monotonic_now();
  write_log(DiagnosticLogLevel::Info, "legacy.install.picker.open", "正在打开目录选择窗口。",
            json{{"owner_hwnd", static_cast<std::int64_t>(*handle)}});
  // A standard exception becomes an ordinary failure, so the closing log entry and the release of
  // the flag below still happen.
  Result<std::optional<std::string>> outcome = fail("目录选择任务失败");
  try {
    outcome = pick_install_directory_dialog(*handle);
  } catch (const std::exception& e) {
    outcome = fail(std::string("目录选择任务失败: ") + e.what());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - started).count();
  write_log(outcome ? DiagnosticLogLevel::Info : DiagnosticLogLevel::Warning, "legacy.install.picker.closed",
            "目录选择窗口已结束。",
            json{{"cancelled", outcome && !*outcome},
                 {"duration_ms", elapsed},
                 {"error", outcome ? json(nullptr) : json(outcome.error())},
                 {"selected_path", outcome && *outcome ? json(**outcome) : json(nullptr)}});
  picker_busy.store(false);
  if (!outcome) return fail(outcome.error());
  return LegacyPickDirectoryResult{*outcome};
}

}  // namespace vornw::shell
