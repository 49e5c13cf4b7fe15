/*
 * Finds and prepares the folders the shell writes to, clears leftover temporaries from its state
 * folders, and ends a process that is not elevated. The cache folder builds on the program folder
 * and the web view's folder on the cache folder, each passing a failure below it up with its text
 * unchanged. Whether a folder is writable is settled by writing a file into it, for the web view's
 * folder and the log search alike. No result is kept, so asking again repeats the file system
 * work.
 */
#include "shell/legacy_paths/program_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "platform/admin.h"
#include "platform/stale_temporaries.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/state_temporaries.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeFileName = ".webview-write-test";

fs::path app_log_subdir(const fs::path& base) { return base / "VornW" / "ArdentRally" / "log"; }

// Levels searched below the cache folder, itself level zero: cache/a/b/c/d is still listed, its
// sub-folders are not.
constexpr int kCacheDepth = 4;

// The folder and its sub-folders down to `depth` levels, without following links.
void collect_folders(const fs::path& dir, int depth, const fs::path& skip, std::vector<fs::path>& out) {
  // Listed before it is opened, so a folder that cannot be read still gets its turn.
  out.push_back(dir);
  if (depth == 0) return;
  std::error_code ec;
  // An error ends the listing of this folder without throwing; what was collected so far is kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // is_directory follows links, so a link to a folder passes it and needs the separate symlink
    // test.
    if (!it->is_directory(kind) || it->is_symlink(kind) || it->path() == skip) continue;
    collect_folders(it->path(), depth - 1, skip, out);
  }
}

}  // namespace

// A folder that cannot be resolved is left out and the rest are still cleaned. The lookups may
// create folders themselves, as cache_dir does.
std::size_t remove_stale_state_temporaries() {
  std::vector<fs::path> folders;
  if (auto db = legacy_db_path()) folders.push_back(db->parent_path());
  if (auto program = program_dir()) folders.push_back(*program);
  if (auto cache = cache_dir()) collect_folders(*cache, kCacheDepth, *cache / "webview", folders);
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += platform::remove_stale_temporaries(folder);
  return removed;
}

Result<fs::path> program_dir() {
  auto dir = platform::program_dir();
  // An empty path counts as a failure too; "cache" joined to it would be relative to the current
  // folder.
  if (!dir || dir->empty()) return fail("解析程序安装目录失败。");
  return *dir;
}

Result<fs::path> cache_dir() {
  auto base = program_dir();
  if (!base) return fail(base.error());
  fs::path dir = *base / "cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    // When no error was reported but the path is not a folder, ENOTDIR supplies the reason.
    int err = ec ? ec.value() : ENOTDIR;
    return fail(fmt::format("创建主程序缓存目录失败 {}: {}", dir.string(), sys_error_text(err)));
  }
  return dir;
}

Status probe_writable_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(fmt::format("创建目录失败 {}: {}", dir.string(), sys_error_text(ec.value())));
  fs::path probe = dir / kProbeFileName;
  // The folder may be shared (the temporary folder): a link planted under the
  // probe's name is never followed.
  // Nor does a FIFO under that name hold the probe (non-blocking open).
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return fail(fmt::format("目录不可写 {}: {}", dir.string(), sys_error_text(errno)));
  ssize_t n = ::write(fd, "ok", 2);
  // Saved at once, since close may overwrite errno.
  int write_err = errno;
  ::close(fd);
  if (n != 2) {
    ::unlink(probe.c_str());
    // A short write sets no errno, so EIO is reported in its place.
    return fail(fmt::format("目录不可写 {}: {}", dir.string(), sys_error_text(n < 0 ? write_err : EIO)));
  }
  ::unlink(probe.c_str());  // a probe file left behind is harmless
  return {};
}

Result<fs::path> webview_data_dir() {
  auto cache = cache_dir();
  if (!cache) return fail(cache.error());
  fs::path dir = *cache / "webview";
  auto probed = probe_writable_dir(dir);
  if (!probed) return fail(probed.error());
  return dir;
}

Result<fs::path> resolve_log_dir() {
  // A base folder that cannot be resolved drops out of the list instead of ending the search.
  std::vector<fs::path> candidates;
  if (auto env = env_value("VORNW_LOG_DIR")) candidates.emplace_back(*env);
  if (auto base = program_dir()) candidates.push_back(*base / "log");
  if (auto local = platform::local_app_data_dir()) candidates.push_back(app_log_subdir(*local));
  if (auto roaming = platform::roaming_app_data_dir()) candidates.push_back(app_log_subdir(*roaming));
  candidates.push_back(app_log_subdir(platform::temp_dir()));
  // Probing creates folders, so stopping at the first success leaves the later candidates
  // untouched.
  for (const auto& dir : candidates) {
    if (probe_writable_dir(dir)) return dir;
  }
  return fail("无法解析可写的日志目录。");
}

void check_administrator() {
  if (platform::is_elevated()) return;
  platform::show_message_box("请以管理员身份运行",
                             "请右键程序选择“以管理员身份运行”，或在 UAC 提示中选择“是”。",
                             platform::MessageBoxKind::warning);
  std::exit(1);
}

}  // namespace vornw::shell
