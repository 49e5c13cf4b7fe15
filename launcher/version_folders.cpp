#include "launcher/version_folders.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "base/env_settings.h"
#include "launcher/launcher_log.h"
#include "launcher/paths.h"
#include "platform/atomic_file.h"
#include "platform/code_page.h"
#include "platform/known_folders.h"
#include "platform/file_lock.h"
#include "platform/profile.h"

namespace vornw::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "vorn.net.";

// The names a backup moves, each ended by a zero byte, in the backup folder
// from before the first move until after the last: a start that finds it
// finishes the moves a killed backup left undone.
constexpr const char* kBackupJournal = ".moving";

// (number, name) of each folder entry matching the prefix; none (after the
// standard-output line, unless `quiet`) when the search finds nothing.
std::vector<std::pair<int, std::string>> ListVersionFolders(const _tstringA& folder, bool need_suffix,
                                                            bool quiet = false) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code error;
  bool any = false;
  for (fs::directory_iterator it(NativePath(folder), error), end; !error && it != end; it.increment(error)) {
    const std::string name = platform::utf8_to_ansi(it->path().filename().string());
    if (name.size() < kPrefix.size()) continue;
    _tstringA head(name.substr(0, kPrefix.size()));
    if (head.CompareNoCase(std::string(kPrefix)) != 0) continue;
    any = true;
    std::error_code status_error;
    if (!it->is_directory(status_error) || it->is_symlink(status_error)) continue;
    if (need_suffix && name.substr(name.rfind('.') + 1).empty()) continue;
    found.emplace_back(VersionFolderNumber(name), name);
  }
  if (!any && !quiet) {
    std::printf("Invalid file handle. Get Last Error Reports %d\n", error ? error.value() : 2);
    std::fflush(stdout);
  }
  return found;
}

fs::path DbPath() { return VornnetDbPath(); }

// Moves the folders, highest number first, into the backup folder; one that
// cannot be moved stays where it is.
void MoveIntoBackup(const _tstringA& launcher_folder, std::vector<std::pair<int, std::string>> found) {
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const _tstringA backup = launcher_folder + "Backup/";
  for (const auto& [number, name] : found) {
    std::error_code error;
    fs::create_directories(NativePath(backup), error);
    // A plain rename never replaces a folder that is already backed up.
    const fs::path target = NativePath(backup + name);
    if (fs::exists(target, error)) continue;
    fs::rename(NativePath(launcher_folder + name), target, error);
  }
}

fs::path JournalPath(const _tstringA& launcher_folder) {
  return NativePath(launcher_folder + "Backup/") / kBackupJournal;
}

}  // namespace

std::optional<platform::SidecarLock> LockVornnetDb() {
  using Clock = std::chrono::steady_clock;
  static std::mutex budget_mutex;
  static std::optional<std::chrono::milliseconds> left;
  std::lock_guard budget(budget_mutex);
  if (!left) left = env_milliseconds("VORNW_FILE_LOCK_WAIT_MS").value_or(kVornnetDbLockBudget);
  const fs::path db = VornnetDbPath();
  std::error_code folder_error;
  fs::create_directories(db.parent_path(), folder_error);
  const auto start = Clock::now();
  auto locked = platform::lock_sidecar(db, *left);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  *left = std::max(std::chrono::milliseconds(0), *left - spent);
  if (locked) return std::move(*locked);
  LogPrintf("%s", (_tstringA("Vornnet.db被其他进程锁定，不等待继续:") +
                   platform::utf8_to_ansi(platform::sidecar_lock_path(db).string()) + " " + locked.error())
                      .c_str());
  return std::nullopt;
}

fs::path VornnetDbPath() {
  return platform::program_data_dir().value_or("/var/lib") / "Vorn.net" / "Vornnet.db";
}

int VersionFolderNumber(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string tail = dot == std::string::npos ? name : name.substr(dot + 1);
  long long value = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') break;
    value = std::min<long long>(value * 10 + (c - '0'), 0x7FFFFFFF);
  }
  return static_cast<int>(value);
}

_tstringA FindLatestVersionFolder(const _tstringA& folder) {
  const auto found = ListVersionFolders(folder, false);
  if (found.empty()) return {};
  return std::max_element(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; })
      ->second;
}

_tstringA GetCurrentVersionFolderIn(const _tstringA& launcher_folder) {
  // Under the file's sidecar lock, as its other writers (a wait that runs out
  // goes on, as theirs do).
  [[maybe_unused]] const auto locked = LockVornnetDb();
  std::string name = platform::get_private_profile_string_ansi("VornNet", "Version", "", DbPath(), 260);
  std::error_code error;
  if (name.empty() || !fs::exists(NativePath(launcher_folder + name), error)) {
    const _tstringA latest = FindLatestVersionFolder(launcher_folder);
    if (!latest.empty()) {
      name = latest;
      (void)platform::write_private_profile_string("VornNet", "Version", platform::ansi_to_utf8(name), DbPath());
    }
  }
  return launcher_folder + name + "/";
}

_tstringA GetCurrentVersionFolder() { return GetCurrentVersionFolderIn(GetModuleFolder()); }

void BackupOldVersionsIn(const _tstringA& launcher_folder) {
  auto found = ListVersionFolders(launcher_folder, true);
  if (found.empty()) return;
  std::string journal;
  for (const auto& entry : found) {
    journal += platform::ansi_to_utf8(entry.second);
    journal += '\0';
  }
  std::error_code error;
  fs::create_directories(NativePath(launcher_folder + "Backup/"), error);
  const bool journaled = platform::write_file_atomic(JournalPath(launcher_folder), journal).has_value();
  MoveIntoBackup(launcher_folder, std::move(found));
  if (journaled) fs::remove(JournalPath(launcher_folder), error);
}

bool FinishInterruptedBackupIn(const _tstringA& launcher_folder) {
  const fs::path journal = JournalPath(launcher_folder);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(journal, error))) return false;
  LogPrintf("%s", "Finish the interrupted backup of the old versions");
  // Only version folders that the journal names move: a name in it that is
  // anything else (a path, a file) matches no folder entry.
  std::set<std::string> listed;
  if (auto bytes = platform::read_file(journal)) {
    for (std::size_t start = 0, end; (end = bytes->find('\0', start)) != std::string::npos; start = end + 1) {
      listed.insert(platform::utf8_to_ansi(bytes->substr(start, end - start)));
    }
  }
  auto found = ListVersionFolders(launcher_folder, true, true);
  std::erase_if(found, [&](const auto& entry) { return !listed.contains(entry.second); });
  MoveIntoBackup(launcher_folder, std::move(found));
  fs::remove(journal, error);
  return true;
}

void BackupOldVersions() { BackupOldVersionsIn(GetModuleFolder()); }

bool FinishInterruptedBackup() { return FinishInterruptedBackupIn(GetModuleFolder()); }

}  // namespace vornw::launcher
