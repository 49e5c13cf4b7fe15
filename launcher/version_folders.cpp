#include "launcher/version_folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "launcher/paths.h"
#include "platform/code_page.h"
#include "platform/known_folders.h"
#include "platform/file_lock.h"
#include "platform/profile.h"

namespace vornw::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "vorn.net.";

// (number, name) of each folder entry matching the prefix; none (after the
// standard-output line) when the search finds nothing.
std::vector<std::pair<int, std::string>> ListVersionFolders(const _tstringA& folder, bool need_suffix) {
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
  if (!any) {
    std::printf("Invalid file handle. Get Last Error Reports %d\n", error ? error.value() : 2);
    std::fflush(stdout);
  }
  return found;
}

fs::path DbPath() { return VornnetDbPath(); }

}  // namespace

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
  std::error_code folder_error;
  fs::create_directories(DbPath().parent_path(), folder_error);
  [[maybe_unused]] const auto locked = platform::lock_sidecar(DbPath());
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

void BackupOldVersions() { BackupOldVersionsIn(GetModuleFolder()); }

}  // namespace vornw::launcher
