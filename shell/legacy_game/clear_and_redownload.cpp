/*
 * Deletes the folders of a recorded game install, blanks InstallPath in the database and, when a
 * new folder is requested, records that one instead. legacy_clear_and_redownload derives the
 * targets from the recorded path, puts each through protected_target_reason, and hands those that
 * pass and are real folders to remove_dir_with_retries. Deletion works through directory
 * descriptors, so links are removed as links and other file systems are left alone. A refused or
 * failed deletion is logged and collected but does not stop the command; a failed database step
 * does.
 */
#include "shell/legacy_game/clear_and_redownload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/utf.h"
#include "platform/known_folders.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_game/game_processes.h"
#include "shell/legacy_game/game_section.h"
#include "shell/legacy_game/install_candidates.h"
#include "shell/legacy_game/install_commands.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "legacy.clear_and_redownload";
constexpr std::string_view kOwnFolderText = "跳过程序安装目录，避免重新下载时删除拉力网自身。";
constexpr std::string_view kProtectedText = "跳过受保护的目录，避免误删系统或用户文件夹。";

// Initialised on first use, and atomic so that the delay can be changed while another thread reads
// it between attempts.
std::atomic<long long>& retry_delay_ms() {
  static std::atomic<long long> value{350};
  return value;
}

// For comparing only; the original spelling is what gets deleted and logged. Non-ASCII letters are
// left as they are.
std::string compare_key(std::string_view folder) { return ascii_lower(strip_trailing_separators(folder)); }

std::string last_component(std::string_view path) {
  std::string stripped = strip_trailing_separators(path);
  std::size_t cut = stripped.find_last_of("/\\");
  return cut == std::string::npos ? stripped : stripped.substr(cut + 1);
}

// Keeps the first spelling and the order of adding. A recorded /g/ArdentHero is added as itself
// and again as the ArdentHero beside it; the shared key drops the second, so the folder is not
// handled and reported twice.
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
  // An empty key is taken as the root. The root needs its own test below, because the prefix test
  // wants a separator after the prefix and /games has none after "/".
  if (f.empty()) f.assign(1, '/');
  if (p == f) return true;
  if (f == "/") return !p.empty() && p.front() == '/';
  // The separator after the prefix keeps /games/ArdentHero2 from counting as inside
  // /games/ArdentHero.
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// The folders that a deletion must never reach: the user's and the system's
// well-known folders.
std::vector<std::string> well_known_folders() {
  // Listed whether or not they exist, since only the paths are compared; unset or empty variables
  // add nothing.
  std::vector<std::string> out;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ProgramData", "LOCALAPPDATA",
                           "APPDATA", "TEMP", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) out.emplace_back(value);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    for (const char* sub : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Public", "Templates",
                            ".config", ".local", ".local/share", ".cache"}) {
      out.push_back(std::string(home) + "/" + sub);
    }
  }
  return out;
}

// The program's folder and the one holding the database. A location that cannot be found is left
// out of the list.
std::vector<std::string> own_folders() {
  std::vector<std::string> out;
  if (auto program = program_dir()) out.push_back(program->string());
  if (auto db = legacy_db_path()) out.push_back(db->parent_path().string());
  return out;
}

// Both names must match: /games/VornGame/Rally does, /games/Rally does not.
bool is_rally_of_vorn_game(const std::string& target) {
  auto parent = parent_folder(target);
  return ascii_iequals(last_component(target), "Rally") && parent && ascii_iequals(last_component(*parent), "VornGame");
}

// Gives the reason to refuse the target, or nullopt to let it through. The target itself is never
// looked up on disk, so links in it go unnoticed here; protected_target_reason runs the same rules
// on the resolved path too.
std::optional<std::string> check_protected(const std::string& target, const std::optional<std::string>& app_dir) {
  if (app_dir && compare_key(target) == compare_key(*app_dir)) return std::string(kOwnFolderText);
  if (is_rally_of_vorn_game(target)) return std::string(kOwnFolderText);
  if (target.empty() || target.front() != '/') return std::string(kProtectedText);
  // Lexical forms that could reach elsewhere, and folders just below the root.
  std::size_t depth = 0;
  // Counts the named parts, with empty ones from doubled separators left out: /games and /games//
  // have depth 1 and are refused, /games/ArdentHero has depth 2 and goes on to the next rules.
  for (std::string_view rest = target; !rest.empty();) {
    std::size_t cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    if (part == "." || part == "..") return std::string(kProtectedText);
    if (!part.empty()) ++depth;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (depth < 2) return std::string(kProtectedText);
  for (const char* system : {"/usr", "/var", "/home", "/etc", "/opt", "/srv", "/mnt", "/media", "/lib", "/proc", "/sys",
                             "/dev", "/run", "/boot", "/root"}) {
    // Only the level just below a system folder is refused here: /home/me and /opt/games are,
    // /opt/games/ArdentHero with depth 3 is not.
    if (depth == 2 && at_or_below(target, system)) return std::string(kProtectedText);
  }
  // The question is whether the target holds a well-known folder, not whether it lies in one. With
  // HOME=/home/me, the target /home/me/Downloads is refused, but /home/me/Downloads/ArdentHero may
  // go.
  for (const auto& folder : well_known_folders()) {
    if (at_or_below(folder, target)) return std::string(kProtectedText);
  }
  for (const auto& folder : own_folders()) {
    if (at_or_below(folder, target)) return std::string(kOwnFolderText);
  }
  return std::nullopt;
}

// Adds the owner's write bit to everything below the directory (links untouched).
void clear_folder_attributes_at(int dirfd, dev_t device) {
  // closedir closes the descriptor given to fdopendir, so the stream gets a copy and dirfd stays
  // open for the calls below and for the caller. Both share one read position, so another walk
  // needs a newly opened descriptor.
  int copy = ::dup(dirfd);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) continue;
      int sub = ::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A folder its owner may not read cannot be opened, so its mode is changed by name first and
      // the open is tried once more. Folders get read, write and search permission, because
      // listing and emptying them needs all three.
      if (sub < 0) {
        ::fchmodat(dirfd, entry->d_name, (st.st_mode & 07777) | S_IRWXU, 0);
        sub = ::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
      }
      ::fchmod(sub, (st.st_mode & 07777) | S_IRWXU);
      clear_folder_attributes_at(sub, device);
      ::close(sub);
    } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
      ::fchmodat(dirfd, entry->d_name, (st.st_mode & 07777) | S_IWUSR, 0);
    }
  }
  ::closedir(dir);
}

// Removes everything inside the directory without following links and without
// leaving its file system. The first failure's errno, or 0.
int remove_contents_at(int dirfd, dev_t device) {
  int copy = ::dup(dirfd);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    return err;
  }
  int first_error = 0;
  // The names are gathered before anything is removed, since deleting during readdir can make the
  // listing skip entries.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    // An entry that has vanished in the meantime is as good as deleted, so ENOENT is not an error
    // here or at the unlink calls.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !first_error) first_error = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) {  // another file system mounted here: left alone
        // Recorded as an error so that delete_once reports the folder as not deleted instead of
        // trying to remove it around the mount point.
        if (!first_error) first_error = EXDEV;
        continue;
      }
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (!first_error) first_error = errno;
        continue;
      }
      int err = remove_contents_at(sub, device);
      ::close(sub);
      // A failure does not end the loop, so as much as possible is removed. Keeping the first
      // error preserves the cause: a file that cannot be deleted is reported, not the "directory
      // not empty" that its parent then gives.
      if (err && !first_error) first_error = err;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first_error) first_error = errno;
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT && !first_error) {
      first_error = errno;
    }
  }
  return first_error;
}

// Whether the path is a real folder (a link to one counts as none).
bool is_real_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One attempt at the whole folder; gives 0 or an errno. A folder that is already gone counts as
// success, and O_NOFOLLOW makes the open fail if the path has become a link.
int delete_once(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = remove_contents_at(fd, st.st_dev);
  ::close(fd);
  if (err) return err;
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Ends the processes inside first, then opens up permissions. It is best effort and reports
// nothing: what still blocks the deletion shows up as the error of delete_once.
void prepare_deletion(const std::string& folder) {
  kill_processes_inside(folder);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) clear_folder_attributes_at(fd, st.st_dev);
  ::close(fd);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

}  // namespace

std::chrono::milliseconds delete_retry_delay() { return std::chrono::milliseconds(retry_delay_ms().load()); }
void set_delete_retry_delay(std::chrono::milliseconds delay) { retry_delay_ms().store(delay.count()); }

// Checks the path as written, then as resolved. If /games/link leads to /home, the target
// /games/link/me looks harmless but resolves to /home/me and is refused.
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

// Does not ask protected_target_reason itself, so a caller must do that first. A missing folder or
// a link gives success with nothing removed.
Status remove_dir_with_retries(const std::string& folder) {
  if (!is_real_folder(folder)) return {};
  prepare_deletion(folder);
  std::string last_error;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (attempt > 1) {
      // Processes may have started or files may have changed since the last attempt, so the
      // preparation is repeated before the wait, which also gives ended processes time to go. At
      // 350 ms the waits are 350, 700 and 1050 ms, 2.1 s in total before giving up.
      prepare_deletion(folder);
      std::this_thread::sleep_for(delete_retry_delay() * (attempt - 1));
    }
    int err = delete_once(folder);
    if (err == 0) return {};
    last_error = fmt::format("删除 {} 失败: {}", folder, sys_error_text(err));
  }
  return fail(last_error);
}

Result<LegacyClearAndRedownloadResult> legacy_clear_and_redownload(const LegacyClearAndRedownloadRequest& request) {
  auto recorded = legacy_db_install_path();
  if (!recorded) return fail(recorded.error());
  const std::optional<std::string> previous = *recorded;
  std::optional<std::string> target;
  // A blank request counts as no request, and then nothing is recorded after the clearing.
  if (request.install_path && !trim_unicode(*request.install_path).empty()) {
    target = delivery_install_dir(std::string_view(*request.install_path)).string();
  }
  std::optional<std::string> app_dir;
  if (auto program = program_dir()) app_dir = program->string();
  write_log(DiagnosticLogLevel::Info, kCategory, "开始清除历史安装目录。",
            nlohmann::json{{"previous_install_path", text_or_null(previous)},
                           {"requested_install_path", text_or_null(target)}});

  std::vector<std::string> targets;
  std::set<std::string> keys;
  if (previous) {
    const std::string p = strip_trailing_separators(*previous);
    const bool named = is_game_folder_name(p);
    const bool install = is_legacy_install_dir(p);
    auto parent = parent_folder(p);
    // The recorded folder itself becomes a target only if its name or its contents mark it as the
    // game's. Otherwise it may be a general folder that merely holds the game.
    if (named || install) add_delete_target(targets, keys, p);
    if (named && parent) add_delete_target(targets, keys, (fs::path(*parent) / "ArdentHero").string());
    // For a recorded .../VornGame/Rally the game is looked for beside it, in
    // .../VornGame/ArdentHero. An unmarked folder such as /games leads to the game folder inside
    // it instead.
    if (!named && ascii_iequals(last_component(p), "Rally")) {
      if (parent) add_delete_target(targets, keys, (fs::path(*parent) / "ArdentHero").string());
    } else if (!named && !install) {
      add_delete_target(targets, keys, join_game_folder(p).string());
    }
  }

  std::vector<std::string> looked_at, deleted, errors;
  for (const auto& t : targets) {
    looked_at.push_back(t);
    // This must come before the deletion. A refusal only adds to the errors; the other targets and
    // the database are still handled.
    if (auto reason = protected_target_reason(t)) {
      errors.push_back(*reason);
      write_log(DiagnosticLogLevel::Warning, kCategory, *reason,
                nlohmann::json{{"target", t}, {"app_install_root", text_or_null(app_dir)}});
      continue;
    }
    if (!is_real_folder(t)) {
      write_log(DiagnosticLogLevel::Info, kCategory, "跳过不存在的删除目标。", nlohmann::json{{"target", t}});
      continue;
    }
    if (auto removed = remove_dir_with_retries(t); removed) {
      deleted.push_back(t);
      write_log(DiagnosticLogLevel::Info, kCategory, "已删除 ArdentHero 目录。", nlohmann::json{{"target", t}});
    } else {
      errors.push_back(removed.error());
      write_log(DiagnosticLogLevel::Warning, kCategory, removed.error(), nlohmann::json{{"target", t}});
    }
  }

  auto db = legacy_db_path();
  // Without a database path the command fails, but a path with no file there means there is
  // nothing to clear and counts as success.
  Status cleared = db ? Status{} : Status(fail(db.error()));
  std::error_code ec;
  if (db && fs::is_regular_file(*db, ec)) {
    cleared = update_game_section(*db, {{"InstallPath", ""}}, "清除安装目录失败 {}: {}");
  }
  if (!cleared) {
    write_log(DiagnosticLogLevel::Error, kCategory, "清除安装路径配置失败。", nlohmann::json{{"error", cleared.error()}});
    // Dropped on failure too, as the folders on disk may already have changed.
    invalidate_install_dir_cache();
    return fail(cleared.error());
  }
  invalidate_install_dir_cache();

  if (target) {
    // By now the deletion and clearing are done, so a failure here, such as a relative path,
    // leaves InstallPath blank.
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
                         {"previous_install_path", text_or_null(previous)}};
  if (errors.empty()) {
    write_log(DiagnosticLogLevel::Info, kCategory, "已清除历史安装目录并准备重新下载。", summary);
  } else {
    write_log(DiagnosticLogLevel::Warning, kCategory, "安装目录未能完全删除，已清除配置并准备重新下载（将覆盖安装）。",
              summary);
  }
  LegacyClearAndRedownloadResult result;
  result.cleared = true;
  // Without a request the result names the previous folder, although its record has just been
  // cleared.
  result.install_path = target ? target : previous;
  // With several folders deleted, the result names the last one; the log summary lists them all.
  if (!deleted.empty()) result.deleted_folder = deleted.back();
  return result;
}

}  // namespace vornw::shell
