#include "shell/legacy_install/clear_and_redownload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "base/json_describe.h"
#include "base/utf.h"
#include "framework/settings.h"
#include "platform/known_folders.h"
#include "platform/no_follow.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_install/account_folders.h"
#include "shell/legacy_install/game_processes.h"
#include "shell/legacy_install/game_section.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_install/install_commands.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "legacy.clear_and_redownload";
constexpr std::string_view kProtectedText = "跳过程序安装目录，避免重新下载时删除拉力网自身。";
constexpr std::string_view kOtherMountText = "跳过挂载点 {}，不删除其他挂载上的文件。";

std::string compare_key(std::string_view folder) { return ascii_lower(strip_trailing_separators(folder)); }

std::string last_component(std::string_view path) {
  std::string stripped = strip_trailing_separators(path);
  std::size_t cut = stripped.find_last_of("/\\");
  return cut == std::string::npos ? stripped : stripped.substr(cut + 1);
}

void add_delete_target(std::vector<std::string>& list, std::set<std::string>& keys, const std::string& folder) {
  std::string key = compare_key(folder);
  if (key.empty() || !keys.insert(key).second) return;
  list.push_back(folder);
}

// Whether `path` is `folder` or lies inside it (separators folded, ASCII case ignored).
bool at_or_below(const std::string& path, const std::string& folder) {
  std::string p = compare_key(path), f = compare_key(folder);
  for (char& c : p) c = c == '\\' ? '/' : c;
  for (char& c : f) c = c == '\\' ? '/' : c;
  if (f.empty()) f.assign(1, '/');
  if (p == f) return true;
  if (f == "/") return !p.empty() && p.front() == '/';
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// The folders that a deletion must never reach: the system's and every
// account's well-known folders, as written and as they really are.
std::vector<std::string> well_known_folders() {
  std::vector<std::string> out;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ProgramData", "LOCALAPPDATA",
                           "APPDATA", "TEMP", "TMPDIR"}) {
    if (auto value = env_text(name)) out.push_back(std::move(*value));
  }
  for (const auto& folder : account_folders()) out.push_back(folder.string());
  const std::size_t written = out.size();
  for (std::size_t i = 0; i < written; ++i) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::path(out[i]), ec);
    if (!ec && real.string() != out[i]) out.push_back(real.string());
  }
  return out;
}

std::vector<std::string> own_folders() {
  std::vector<std::string> out;
  if (auto program = program_dir()) out.push_back(program->string());
  if (auto db = legacy_db_path()) out.push_back(db->parent_path().string());
  return out;
}

bool is_rally_of_vorn_game(const std::string& target) {
  auto parent = parent_folder(target);
  return ascii_iequals(last_component(target), "Rally") && parent && ascii_iequals(last_component(*parent), "VornGame");
}

// The mount points /proc/self/mountinfo lists (its octal escapes decoded).
std::set<std::string> listed_mount_points() {
  std::set<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::string_view raw = std::string_view(line).substr(at, line.find(' ', at) - at);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        const std::string_view digits = raw.substr(i + 1, 3);
        if (digits.find_first_not_of("01234567") == std::string_view::npos) {
          point += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
          i += 3;
          continue;
        }
      }
      point += raw[i];
    }
    out.insert(point);
  }
  return out;
}

// Where a file system object lies: its device, and its mount when the kernel
// tells it.
struct MountPlace {
  dev_t device = 0;
  std::optional<std::uint64_t> mount_id;
  bool mount_root = false;
  mode_t mode = 0;
};

std::optional<MountPlace> mount_place(int dirfd, const char* name) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &stx) != 0) return std::nullopt;
  MountPlace place;
  place.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  if (stx.stx_mask & STATX_MNT_ID) place.mount_id = stx.stx_mnt_id;
  place.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  place.mode = stx.stx_mode;
  return place;
}

bool same_mount(const MountPlace& a, const MountPlace& b) {
  if (a.device != b.device) return false;
  return !a.mount_id || !b.mount_id || *a.mount_id == *b.mount_id;
}

// Whether the folder is the root of a mount: the Linux form of a drive root.
bool is_mount_point(const std::string& folder) {
  auto self = mount_place(AT_FDCWD, folder.c_str());
  if (!self || !S_ISDIR(self->mode)) return false;
  if (self->mount_root) return true;
  auto parent = mount_place(AT_FDCWD, (strip_trailing_separators(folder) + "/..").c_str());
  if (parent && !same_mount(*self, *parent)) return true;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(folder), ec);
  return !ec && listed_mount_points().contains(real.string());
}

std::optional<std::string> check_protected(const std::string& target, const std::optional<std::string>& app_dir) {
  if (app_dir && compare_key(target) == compare_key(*app_dir)) return std::string(kProtectedText);
  if (is_rally_of_vorn_game(target)) return std::string(kProtectedText);
  if (target.empty() || target.front() != '/') return std::string(kProtectedText);
  // Lexical forms that could reach elsewhere, and folders just below the root.
  std::size_t depth = 0;
  for (std::string_view rest = target; !rest.empty();) {
    std::size_t cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    if (part == "." || part == "..") return std::string(kProtectedText);
    if (!part.empty()) ++depth;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (depth < 2 || is_mount_point(target)) return std::string(kProtectedText);
  for (const char* system : {"/usr", "/var", "/home", "/etc", "/opt", "/srv", "/mnt", "/media", "/lib", "/proc", "/sys",
                             "/dev", "/run", "/boot", "/root"}) {
    if (depth == 2 && at_or_below(target, system)) return std::string(kProtectedText);
  }
  for (const auto& folder : well_known_folders()) {
    if (at_or_below(folder, target)) return std::string(kProtectedText);
  }
  for (const auto& folder : own_folders()) {
    if (at_or_below(folder, target)) return std::string(kProtectedText);
  }
  return std::nullopt;
}

// One deletion's walk: it stays on the mount of the folder it started in, and
// names every entry it left alone because it lies on another mount.
struct Walk {
  MountPlace mount;
  std::set<std::string> listed_points;
  std::set<std::string>& other_mounts;

  // Whether the entry `name` of the directory at `path` may be walked or removed.
  bool on_own_mount(const std::string& path, const char* name, const MountPlace& place) {
    if (same_mount(place, mount) && !place.mount_root && !listed_points.contains(path + "/" + name)) return true;
    other_mounts.insert(path + "/" + name);
    return false;
  }
};

// Opens the entry as a directory of the walk's own mount; -1 otherwise.
int open_own_dir(Walk& walk, int dirfd, const std::string& path, const char* name) {
  auto opened = platform::open_folder_at(dirfd, name);
  if (!opened) {
    errno = opened.error();
    return -1;
  }
  const int sub = opened->release();
  auto place = mount_place(sub, "");
  if (!place || !walk.on_own_mount(path, name, *place)) {
    ::close(sub);
    return -1;
  }
  return sub;
}

std::vector<std::string> entry_names(int dirfd) {
  std::vector<std::string> names;
  int copy = ::dup(dirfd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Adds the owner's write bit to everything below the directory (links untouched).
void clear_folder_attributes_at(Walk& walk, int dirfd, const std::string& path) {
  for (const auto& name : entry_names(dirfd)) {
    auto place = mount_place(dirfd, name.c_str());
    if (!place || S_ISLNK(place->mode) || !walk.on_own_mount(path, name.c_str(), *place)) continue;
    if (S_ISDIR(place->mode)) {
      ::fchmodat(dirfd, name.c_str(), (place->mode & 07777) | S_IRWXU, 0);
      int sub = open_own_dir(walk, dirfd, path, name.c_str());
      if (sub < 0) continue;
      clear_folder_attributes_at(walk, sub, path + "/" + name);
      ::close(sub);
    } else if (S_ISREG(place->mode) && !(place->mode & S_IWUSR)) {
      ::fchmodat(dirfd, name.c_str(), (place->mode & 07777) | S_IWUSR, 0);
    }
  }
}

// Removes everything inside the directory without following links and without
// leaving its mount; a folder that holds an entry of another mount stays
// (`kept`). The first failure's errno, or 0.
int remove_contents_at(Walk& walk, int dirfd, const std::string& path, bool& kept) {
  int first_error = 0;
  const auto note = [&](int err) {
    if (err && err != ENOENT && !first_error) first_error = err;
  };
  for (const auto& name : entry_names(dirfd)) {
    auto place = mount_place(dirfd, name.c_str());
    if (!place) {
      note(errno);
      continue;
    }
    if (!walk.on_own_mount(path, name.c_str(), *place)) {
      kept = true;
      continue;
    }
    if (!S_ISDIR(place->mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0) note(errno);
      continue;
    }
    int sub = open_own_dir(walk, dirfd, path, name.c_str());
    if (sub < 0) {
      if (walk.other_mounts.contains(path + "/" + name)) {
        kept = true;
      } else {
        note(errno);
      }
      continue;
    }
    bool kept_inside = false;
    note(remove_contents_at(walk, sub, path + "/" + name, kept_inside));
    ::close(sub);
    if (kept_inside) {
      kept = true;
      continue;
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) note(errno);
  }
  return first_error;
}

// Whether the path is a real folder (a link to one counts as none).
bool is_real_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder as an open descriptor and the walk that starts there; -1 when it
// cannot be opened (the errno stays).
int open_walk_root(const std::string& folder, std::optional<Walk>& walk, std::set<std::string>& other_mounts) {
  auto opened = platform::open_folder_at(AT_FDCWD, folder.c_str());
  if (!opened) {
    errno = opened.error();
    return -1;
  }
  const int fd = opened->release();
  auto place = mount_place(fd, "");
  if (!place) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  walk.emplace(Walk{*place, listed_mount_points(), other_mounts});
  return fd;
}

// The folder's path as the mount table writes it (links resolved).
std::string walk_path(const std::string& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(folder), ec);
  return ec ? strip_trailing_separators(folder) : strip_trailing_separators(real.string());
}

int delete_once(const std::string& folder, std::set<std::string>& other_mounts) {
  std::optional<Walk> walk;
  int fd = open_walk_root(folder, walk, other_mounts);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  bool kept = false;
  int err = remove_contents_at(*walk, fd, walk_path(folder), kept);
  ::close(fd);
  if (err || kept) return err;
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

void prepare_deletion(const std::string& folder, std::set<std::string>& other_mounts) {
  kill_processes_inside(folder);
  std::optional<Walk> walk;
  int fd = open_walk_root(folder, walk, other_mounts);
  if (fd < 0) return;
  clear_folder_attributes_at(*walk, fd, walk_path(folder));
  ::close(fd);
}

}  // namespace


std::optional<std::string> protected_target_reason(const std::string& target) {
  std::optional<std::string> app_dir;
  if (auto program = program_dir()) app_dir = program->string();
  if (auto reason = check_protected(target, app_dir)) return reason;
  // The same rules for the folder the path really names (links in its parents resolved).
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(target), ec);
  if (!ec && real.string() != target) return check_protected(real.string(), app_dir);
  return std::nullopt;
}

Status remove_dir_with_retries(const std::string& folder, std::vector<std::string>& other_mounts,
                               std::chrono::milliseconds retry_delay) {
  if (!is_real_folder(folder)) return {};
  std::set<std::string> skipped;
  const auto finish = [&](Status status) {
    other_mounts.assign(skipped.begin(), skipped.end());
    return status;
  };
  prepare_deletion(folder, skipped);
  std::string last_error;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (attempt > 1) {
      prepare_deletion(folder, skipped);
      std::this_thread::sleep_for(retry_delay * (attempt - 1));
    }
    int err = delete_once(folder, skipped);
    if (err == 0) return finish({});
    last_error = fmt::format("删除 {} 失败: {}", folder, sys_error_text(err));
  }
  return finish(fail(last_error));
}

std::vector<std::string> redownload_delete_targets(const std::string& previous) {
  std::vector<std::string> targets;
  std::set<std::string> keys;
  const std::string p = strip_trailing_separators(previous);
  const bool named = is_game_folder_name(p);
  const bool install = is_legacy_install_dir(p);
  auto parent = parent_folder(p);
  if (named || install) add_delete_target(targets, keys, p);
  if (named && parent) add_delete_target(targets, keys, (fs::path(*parent) / "ArdentHero").string());
  if (!named && ascii_iequals(last_component(p), "Rally")) {
    if (parent) add_delete_target(targets, keys, (fs::path(*parent) / "ArdentHero").string());
  } else if (!named && !install) {
    add_delete_target(targets, keys, join_game_folder(p).string());
  }
  return targets;
}

std::vector<std::string> redownload_folders_to_delete(const std::string& previous) {
  std::vector<std::string> folders;
  for (auto& target : redownload_delete_targets(previous)) {
    if (!protected_target_reason(target) && is_real_folder(target)) folders.push_back(std::move(target));
  }
  return folders;
}

Result<LegacyClearAndRedownloadResult> legacy_clear_and_redownload(const framework::App& app,
                                                                   const LegacyClearAndRedownloadRequest& request) {
  const auto retry_delay = legacy_install_settings(app).delete_retry_delay;
  auto recorded = legacy_db_install_path();
  if (!recorded) return fail(recorded.error());
  const std::optional<std::string> previous = *recorded;
  std::optional<std::string> target;
  if (request.install_path && !trim_unicode(*request.install_path).empty()) {
    target = delivery_install_dir(*framework::settings_of<LegacyPathSettings>(app), std::string_view(*request.install_path))
                 .string();
  }
  std::optional<std::string> app_dir;
  if (auto program = program_dir()) app_dir = program->string();
  write_log(DiagnosticLogLevel::Info, kCategory, "开始清除历史安装目录。",
            nlohmann::json{{"previous_install_path", json_or_null(previous)},
                           {"requested_install_path", json_or_null(target)}});

  const std::vector<std::string> targets = previous ? redownload_delete_targets(*previous) : std::vector<std::string>{};

  std::vector<std::string> looked_at, deleted, errors;
  for (const auto& t : targets) {
    looked_at.push_back(t);
    if (auto reason = protected_target_reason(t)) {
      errors.push_back(*reason);
      write_log(DiagnosticLogLevel::Warning, kCategory, *reason,
                nlohmann::json{{"target", t}, {"app_install_root", json_or_null(app_dir)}});
      continue;
    }
    if (!is_real_folder(t)) {
      write_log(DiagnosticLogLevel::Info, kCategory, "跳过不存在的删除目标。", nlohmann::json{{"target", t}});
      continue;
    }
    std::vector<std::string> other_mounts;
    auto removed = remove_dir_with_retries(t, other_mounts, retry_delay);
    for (const auto& entry : other_mounts) {
      std::string text = fmt::format(kOtherMountText, entry);
      write_log(DiagnosticLogLevel::Warning, kCategory, text, nlohmann::json{{"target", t}, {"entry", entry}});
      errors.push_back(std::move(text));
    }
    if (removed && other_mounts.empty()) {
      deleted.push_back(t);
      write_log(DiagnosticLogLevel::Info, kCategory, "已删除 ArdentHero 目录。", nlohmann::json{{"target", t}});
    } else if (!removed) {
      errors.push_back(removed.error());
      write_log(DiagnosticLogLevel::Warning, kCategory, removed.error(), nlohmann::json{{"target", t}});
    }
  }

  auto db = legacy_db_path();
  Status cleared = db ? Status{} : Status(fail(db.error()));
  std::error_code ec;
  if (db && fs::is_regular_file(*db, ec)) {
    cleared = update_game_section(*db, {{"InstallPath", ""}}, "清除安装目录失败 {}: {}");
  }
  if (!cleared) {
    write_log(DiagnosticLogLevel::Error, kCategory, "清除安装路径配置失败。", nlohmann::json{{"error", cleared.error()}});
    invalidate_install_dir_cache();
    return fail(cleared.error());
  }
  invalidate_install_dir_cache();

  if (target) {
    if (auto saved = save_install_path(*target); !saved) {
      write_log(DiagnosticLogLevel::Error, kCategory, "保存首次下载目标目录失败。",
                nlohmann::json{{"target_install_path", *target}, {"error", saved.error()}});
      return fail(saved.error());
    }
    write_log(DiagnosticLogLevel::Info, kCategory, "已保存首次下载目标目录。",
              nlohmann::json{{"target_install_path", *target}, {"directory_exists", is_real_folder(*target)}});
  }

  nlohmann::json summary{{"delete_targets", looked_at},
                         {"deleted_folders", deleted},
                         {"delete_errors", errors},
                         {"previous_install_path", json_or_null(previous)}};
  if (errors.empty()) {
    write_log(DiagnosticLogLevel::Info, kCategory, "已清除历史安装目录并准备重新下载。", summary);
  } else {
    write_log(DiagnosticLogLevel::Warning, kCategory, "安装目录未能完全删除，已清除配置并准备重新下载（将覆盖安装）。",
              summary);
  }
  LegacyClearAndRedownloadResult result;
  result.cleared = true;
  result.install_path = target ? target : previous;
  if (!deleted.empty()) result.deleted_folder = deleted.back();
  return result;
}

}  // namespace vornw::shell
