/*
 * Decides whether a shell started without arguments gives way to the launcher file in its own
 * folder, and starts that file if so. The argument check comes first, then the executable's own
 * path leads to the folder, and the launcher has to be a regular file other than the running
 * program before a process is created. False is an ordinary outcome; errors are kept for an
 * unknown own path and a failed start.
 */
#include "shell/legacy_launcher/startup_handoff.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf.h"
#include "platform/process.h"

namespace vornw::shell {
namespace fs = std::filesystem;
namespace {

std::vector<std::string_view> components_of(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The index runs one past the end so that the last part is closed without a trailing separator:
  // "a/./b\c" gives a, b, c. The views point into the caller's text, which has to outlive them.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    std::string_view part = text.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  return parts;
}

bool same_components(const fs::path& a, const fs::path& b) {
  const std::string ta = a.string(), tb = b.string();
  // A leading separator marks an absolute path; keep it in the comparison.
  const bool abs_a = !ta.empty() && (ta[0] == '/' || ta[0] == '\\');
  const bool abs_b = !tb.empty() && (tb[0] == '/' || tb[0] == '\\');
  return abs_a == abs_b && components_of(ta) == components_of(tb);
}

}  // namespace

Result<fs::path> running_executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(sys_error_text(errno));
    // readlink cuts a long path silently, so a result that fills the buffer is read again with
    // twice the room, 8192 bytes after 4096.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return same_components(ca, cb);
  return same_components(a, b);
}

Result<bool> startup_handoff_from(bool has_argument, const Result<fs::path>& own_path) {
  if (has_argument) return false;
  if (!own_path) return fail(fmt::format("解析当前程序路径失败: {}", own_path.error()));
  if (!own_path->has_parent_path() || own_path->parent_path() == *own_path) return false;
  const fs::path folder = own_path->parent_path();
  const fs::path launcher = folder / kLegacyLauncherFileName;

  std::error_code ec;
  if (!fs::is_regular_file(launcher, ec)) return false;
  // Started without arguments, the same executable would arrive here again and start itself
  // without end.
  if (same_file_path(launcher, *own_path)) return false;

  platform::ProcessOptions options;
  options.program = launcher;
  options.working_dir = folder;
  options.capture_output = false;
  // The platform's launcher reads the secret settings itself and hands them to the shell it starts.
  options.pass_secret_settings = true;
  auto child = platform::start_process(options);
  if (!child) {
    return fail(fmt::format("检测到旧版拉力网启动器，但启动失败 {}: {}",
                            sanitize_utf8(launcher.string()), child.error()));
  }
  return true;
}

Result<bool> legacy_launcher_startup_handoff(int argc) {
  if (argc > 1) return false;
  return startup_handoff_from(false, running_executable_path());
}

}  // namespace vornw::shell
