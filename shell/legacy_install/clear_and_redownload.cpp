#include "shell/legacy_install/clear_and_redownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "base/hex.h"
#include "base/json_describe.h"
#include "base/utf.h"
#include "platform/atomic_file.h"
#include "platform/guid.h"
#include "platform/known_folders.h"
#include "platform/stale_temporaries.h"
#include "platform/tree_remover.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_install/account_folders.h"
#include "shell/legacy_install/game_processes.h"
#include "shell/legacy_install/game_section.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_install/install_commands.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "legacy.clear_and_redownload";
constexpr std::string_view kProtectedText = "跳过程序安装目录，避免重新下载时删除拉力网自身。";
constexpr std::string_view kOtherMountText = "跳过挂载点 {}，不删除其他挂载上的文件。";
constexpr std::string_view kSystemText = "跳过系统目录 {}，不删除系统文件。";
constexpr std::string_view kAccountText = "跳过用户目录 {}，不删除用户的个人文件。";
constexpr std::string_view kHoldsAccountText = "跳过包含用户目录的 {}，不删除用户的个人文件。";
constexpr std::string_view kKnownText = "跳过常用目录 {}，不删除其中的文件。";
constexpr std::string_view kHoldsKnownText = "跳过包含常用目录的 {}，不删除其中的文件。";
constexpr std::string_view kHoldsOwnText = "跳过包含拉力网自身文件的 {}。";
constexpr std::string_view kNotAPathText = "安装目录 {} 不是本机的绝对路径，未删除。";
constexpr std::string_view kLinkText = "路径 {} 经过符号链接，未删除。";
constexpr std::string_view kDeleteFailedText = "删除 {} 失败: {}";
constexpr std::string_view kTrashPrefix = ".vornw-trash-";
constexpr int kAttempts = 4;

// A folder text as it is shown and logged: bytes that are not UTF-8 replaced.
std::string shown(std::string_view path) { return sanitize_utf8(path); }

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

// The folders, as written and as they really are (links resolved): a list of
// protected folders only grows by it.
std::vector<std::string> with_real_forms(std::vector<std::string> out) {
  const std::size_t written = out.size();
  for (std::size_t i = 0; i < written; ++i) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::path(out[i]), ec);
    if (!ec && real.string() != out[i]) out.push_back(real.string());
  }
  return out;
}

// The system's and the running account's well-known folders that the environment names.
std::vector<std::string> known_folders(const LegacyInstallSettings& settings) {
  return with_real_forms(settings.known_folders);
}

// Every account's home and user folders.
std::vector<std::string> user_folders(const LegacyInstallSettings& settings) {
  std::vector<std::string> out;
  for (const auto& folder : account_folders(settings.accounts)) out.push_back(folder.string());
  return with_real_forms(std::move(out));
}

// The program's folder and the folder of Vornnet.db.
std::vector<std::string> own_folders() {
  std::vector<std::string> out;
  if (auto program = program_dir()) out.push_back(program->string());
  if (auto db = legacy_db_path()) out.push_back(db->parent_path().string());
  return with_real_forms(std::move(out));
}

bool is_rally_of_vorn_game(const std::string& target) {
  auto parent = parent_folder(target);
  return ascii_iequals(last_component(target), "Rally") && parent && ascii_iequals(last_component(*parent), "VornGame");
}

std::size_t depth_of(std::string_view path) {
  std::size_t depth = 0;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t cut = rest.find('/');
    if (cut != 0) ++depth;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return depth;
}

// Whether the folder is one of the system's own: the root and every folder
// directly in it, the system's well-known folders below them, the folders of
// /proc, /sys and /dev, and each account's runtime folder. A folder inside
// one of them that holds the game is no system folder.
bool is_system_folder(const std::string& path) {
  if (depth_of(path) < 2) return true;
  for (const char* tree : {"/proc", "/sys", "/dev"}) {
    if (at_or_below(path, tree)) return true;
  }
  // Each account's runtime folder, and the folders under which desktops mount
  // an account's disks.
  if (auto parent = parent_folder(path)) {
    const std::string key = compare_key(*parent);
    if (key == "/run/user" || key == "/media" || key == "/run/media") return true;
  }
  static constexpr const char* kSystemFolders[] = {
      "/usr/bin",      "/usr/sbin",       "/usr/lib",       "/usr/lib32",      "/usr/lib64",     "/usr/libx32",
      "/usr/libexec",  "/usr/include",    "/usr/share",     "/usr/src",        "/usr/local",     "/usr/games",
      "/usr/local/bin", "/usr/local/sbin", "/usr/local/lib", "/usr/local/share", "/usr/local/etc", "/usr/local/games",
      "/usr/local/include", "/usr/local/src", "/var/lib",  "/var/cache",      "/var/log",       "/var/tmp",
      "/var/spool",    "/var/mail",       "/var/opt",       "/var/www",        "/var/backups",   "/var/local",
      "/var/run",      "/var/lock",       "/var/games",     "/run/user",       "/run/media",     "/run/mount",
      "/etc/opt",      "/opt/bin",        "/srv/ftp",       "/srv/www",        "/media/cdrom"};
  for (const char* folder : kSystemFolders) {
    if (compare_key(path) == folder) return true;
  }
  return false;
}

// The reason a folder of a protected list names for the target: the folder
// itself, or one that holds it.
std::optional<std::string> listed_reason(const std::string& target, const std::vector<std::string>& folders,
                                         std::string_view itself, std::string_view holds) {
  const std::string key = compare_key(target);
  for (const auto& folder : folders) {
    if (compare_key(folder) == key) return fmt::format(fmt::runtime(itself), shown(target));
  }
  for (const auto& folder : folders) {
    if (at_or_below(folder, target)) return fmt::format(fmt::runtime(holds), shown(target));
  }
  return std::nullopt;
}

// The rules on a folder's text: the program's and the platform's own folder,
// a text that is no path here, system folders, accounts', well-known and own
// folders and those that hold one.
std::optional<std::string> check_protected(const LegacyInstallSettings& settings, const std::string& target,
                                           const std::optional<std::string>& app_dir) {
  if (app_dir && compare_key(target) == compare_key(*app_dir)) return std::string(kProtectedText);
  if (is_rally_of_vorn_game(target)) return std::string(kProtectedText);
  // A Windows-era text ("D:\Games", "..\x") is no folder of this system.
  bool lexical = !target.empty() && target.front() == '/' && target.find('\\') == std::string::npos;
  for (std::string_view rest = target; lexical && !rest.empty();) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    lexical = part != "." && part != "..";
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (!lexical) return fmt::format(kNotAPathText, shown(target));
  if (is_system_folder(target)) return fmt::format(kSystemText, shown(target));
  if (auto reason = listed_reason(target, user_folders(settings), kAccountText, kHoldsAccountText)) return reason;
  if (auto reason = listed_reason(target, known_folders(settings), kKnownText, kHoldsKnownText)) return reason;
  for (const auto& folder : own_folders()) {
    if (at_or_below(folder, target)) return fmt::format(kHoldsOwnText, shown(target));
  }
  return std::nullopt;
}

// One target after it was opened: held, refused with a reason, or absent.
struct Examined {
  std::optional<platform::HeldFolder> held;
  std::optional<std::string> refusal;
};

// Opens the target once (following no link, not entering another mount) and
// checks the rules on its text and on what was opened.
Examined examine_target(const LegacyInstallSettings& settings, const std::string& target,
                        const std::optional<std::string>& app_dir) {
  using Kind = platform::HoldFailure::Kind;
  Examined out;
  if (auto reason = check_protected(settings, target, app_dir)) {
    out.refusal = std::move(reason);
    return out;
  }
  auto held = platform::hold_folder(target);
  if (!held) {
    switch (held.error().kind) {
      case Kind::missing:
        break;
      case Kind::not_absolute:
        out.refusal = fmt::format(kNotAPathText, shown(target));
        break;
      case Kind::link:
        out.refusal = fmt::format(kLinkText, shown(target));
        break;
      case Kind::mount_point:
        out.refusal = fmt::format(kOtherMountText, shown(target));
        break;
      case Kind::system:
        out.refusal = fmt::format(kDeleteFailedText, shown(target), sys_error_text(held.error().error));
        break;
    }
    return out;
  }
  // The same rules for the folder as the kernel has it.
  if (!held->real_path.empty() && held->real_path != target) {
    if (auto reason = check_protected(settings, held->real_path, app_dir)) {
      out.refusal = std::move(reason);
      return out;
    }
  }
  out.held = std::move(*held);
  return out;
}

std::optional<std::string> app_folder() {
  if (auto program = program_dir()) return program->string();
  return std::nullopt;
}

// The list of folders set aside under a trash name and not yet removed, in the
// cache folder, so that a start after a kill removes them: each with its
// parent, its own name, the trash name, its device and inode, and the process
// that set it aside (its pid and start time; lists of older versions lack the
// start time).
struct TrashEntry {
  std::string parent;  // bytes
  std::string name;    // bytes
  std::string trash;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  int pid = 0;
  std::optional<unsigned long long> start;
  bool operator==(const TrashEntry&) const = default;
};

std::mutex& trash_list_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<fs::path> trash_list_path() {
  auto cache = cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "redownload-trash.json";
}

// The list's entries: none when there is no list; nothing when a list is
// there but cannot be read (it is then never written over).
std::optional<std::vector<TrashEntry>> read_trash_list(const fs::path& path) {
  std::vector<TrashEntry> out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return out;
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object() || !document.contains("folders") || !document["folders"].is_array()) return std::nullopt;
  for (const auto& item : document["folders"]) {
    if (!item.is_object()) continue;
    TrashEntry entry;
    try {
      auto parent = hex_decode(item.at("parent").get<std::string>(), HexDigits::lower_case);
      auto name = hex_decode(item.at("name").get<std::string>(), HexDigits::lower_case);
      if (!parent || !name) continue;
      entry.parent = std::move(*parent);
      entry.name = std::move(*name);
      entry.trash = item.at("trash").get<std::string>();
      entry.device = item.at("device").get<std::uint64_t>();
      entry.inode = item.at("inode").get<std::uint64_t>();
      entry.pid = item.at("pid").get<int>();
      if (item.contains("start")) entry.start = item.at("start").get<unsigned long long>();
    } catch (const std::exception&) {
      continue;
    }
    if (!entry.trash.starts_with(kTrashPrefix) || entry.trash.find('/') != std::string::npos) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Writes the list whole; whether it was written.
bool write_trash_list(const fs::path& path, const std::vector<TrashEntry>& entries) {
  if (entries.empty()) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    write_log(DiagnosticLogLevel::Warning, kCategory, "记录待删除目录失败。",
              nlohmann::json{{"file", shown(path.string())}, {"error", sys_error_text(errno)}});
    return false;
  }
  nlohmann::json folders = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json item{{"parent", hex_lower(e.parent)}, {"name", hex_lower(e.name)}, {"trash", e.trash},
                        {"device", e.device}, {"inode", e.inode}, {"pid", e.pid}};
    if (e.start) item["start"] = *e.start;
    folders.push_back(std::move(item));
  }
  if (auto written = platform::write_file_atomic(path, nlohmann::json{{"folders", folders}}.dump()); !written) {
    write_log(DiagnosticLogLevel::Warning, kCategory, "记录待删除目录失败。",
              nlohmann::json{{"file", shown(path.string())}, {"error", written.error()}});
    return false;
  }
  return true;
}

// Adds or drops one entry of the list (a read-modify-write under the lock);
// whether the list now says so.
bool update_trash_list(const TrashEntry& entry, bool add) {
  auto path = trash_list_path();
  if (!path) return false;
  std::lock_guard lock(trash_list_lock());
  auto entries = read_trash_list(*path);
  if (!entries) {
    write_log(DiagnosticLogLevel::Warning, kCategory, "待删除目录的记录无法读取。",
              nlohmann::json{{"file", shown(path->string())}});
    return false;
  }
  std::erase(*entries, entry);
  if (add) entries->push_back(entry);
  return write_trash_list(*path, *entries);
}

// A trash name no one can guess: the pid and 64 random bits.
std::string next_trash_name() {
  std::uint64_t random = 0;
  platform::random_bytes(&random, sizeof random);
  return fmt::format("{}{}-{:016x}", kTrashPrefix, ::getpid(), random);
}

// Whether a rename's errno says that the file system cannot rename without
// replacing (or cannot move this folder at all): the folder is then deleted
// where it stands.
bool rename_impossible(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Removes the game's programs first, so that what is left never counts as an
// installation, whatever stops the removal.
void remove_program_files(int folder) {
  for (const char* name : {"Ardent.exe", "launcher.exe"}) {
    auto facts = platform::file_facts_at(folder, name);
    if (facts && S_ISREG(facts->mode)) ::unlinkat(folder, name, 0);
  }
}

// A folder renamed to its trash name (or, where the file system cannot rename
// it, left in place without its programs), still held.
struct SetAside {
  std::string target;
  platform::HeldFolder held;
  TrashEntry entry;  // `trash` empty: in place
  const std::string& current_name() const { return entry.trash.empty() ? held.name : entry.trash; }
};

// Renames the held folder to a fresh trash name in its parent, never before
// the list names it. Where the list cannot say so, or the file system cannot
// rename the folder (an overlay's lower layer, a FUSE disk without
// RENAME_NOREPLACE), the folder stays where it stands, without its programs:
// it is then deleted before the record is emptied.
Result<SetAside> set_aside(const std::string& target, platform::HeldFolder held) {
  TrashEntry entry;
  entry.parent = platform::descriptor_path(held.parent.get()).value_or("");
  entry.name = held.name;
  entry.device = held.facts.device;
  entry.inode = held.facts.inode;
  entry.pid = static_cast<int>(::getpid());
  if (const unsigned long long start = platform::own_start_time()) entry.start = start;
  const auto in_place = [&](const std::string& why) {
    write_log(DiagnosticLogLevel::Info, kCategory, "目录无法移到待删除名下，就地删除。",
              nlohmann::json{{"target", shown(target)}, {"reason", why}});
    remove_program_files(held.folder.get());
    entry.trash.clear();
    return SetAside{target, std::move(held), std::move(entry)};
  };
  if (entry.parent.empty()) return in_place("上级目录没有路径");
  for (int tries = 0; tries < 16; ++tries) {
    entry.trash = next_trash_name();
    if (!update_trash_list(entry, true)) return in_place("待删除目录的记录无法写入");
    auto renamed = platform::rename_entry(held.parent.get(), held.name, entry.trash);
    if (renamed) return SetAside{target, std::move(held), std::move(entry)};
    update_trash_list(entry, false);
    if (rename_impossible(renamed.error())) return in_place(sys_error_text(renamed.error()));
    if (renamed.error() != EEXIST) {
      return fail(fmt::format(kDeleteFailedText, shown(target), sys_error_text(renamed.error())));
    }
  }
  return fail(fmt::format(kDeleteFailedText, shown(target), sys_error_text(EEXIST)));
}

// What removing a set-aside folder came to.
struct Removal {
  Status status;
  std::vector<std::string> other_mounts;
};

// Deletes the set-aside folder with everything in it, with up to 4 attempts,
// ending the processes run from inside it before each, all from the held
// descriptors. Entries of another mount stay (no failure); the folders that
// lead to them go back to the folder's own name.
Removal remove_dir_with_retries(SetAside& aside, std::chrono::milliseconds retry_delay) {
  const int folder = aside.held.folder.get();
  Removal out;
  remove_program_files(folder);
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    kill_processes_inside(folder);
    platform::make_tree_writable(folder);
    if (attempt > 1) std::this_thread::sleep_for(retry_delay * (attempt - 1));
    platform::TreeRemoval removal = platform::remove_tree_contents(folder, aside.target);
    if (removal.kept()) {
      out.other_mounts = std::move(removal.other_mounts);
      for (auto& entry : out.other_mounts) entry = shown(entry);
      if (!aside.entry.trash.empty() &&
          platform::rename_entry(aside.held.parent.get(), aside.entry.trash, aside.held.name)) {
        update_trash_list(aside.entry, false);
      }
      return out;
    }
    int err = removal.error;
    if (err == 0) {
      auto removed = platform::remove_empty_folder(aside.held.parent.get(), aside.current_name(), aside.held.facts);
      if (removed || removed.error() == ENOENT) {
        if (!aside.entry.trash.empty()) update_trash_list(aside.entry, false);
        return out;
      }
      err = removed.error();
    }
    last_error = fmt::format(kDeleteFailedText, shown(aside.target), sys_error_text(err));
  }
  out.status = fail(last_error);
  return out;
}

// Whether the folder was set aside by a process that still runs (this one
// included): the pid's process, started at the recorded time where the list
// has it.
bool set_aside_by_running_process(const TrashEntry& entry) {
  if (entry.pid == static_cast<int>(::getpid()) && (!entry.start || *entry.start == platform::own_start_time())) {
    return true;
  }
  return !platform::process_gone(static_cast<pid_t>(entry.pid), entry.start);
}

}  // namespace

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

std::vector<std::string> redownload_folders_to_delete(const LegacyInstallSettings& settings,
                                                      const std::string& previous) {
  const std::optional<std::string> app_dir = app_folder();
  std::vector<std::string> folders;
  for (auto& target : redownload_delete_targets(previous)) {
    if (examine_target(settings, target, app_dir).held) folders.push_back(shown(target));
  }
  return folders;
}

Result<std::optional<std::string>> recorded_install_path_bytes() {
  auto path = legacy_db_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::optional<std::string>{};
  auto bytes = platform::read_file(*path);
  if (!bytes) return fail(fmt::format("读取 Vornnet.db 失败 {}: {}", path->string(), bytes.error()));
  auto value = ini_lookup_exact(without_utf8_bom(*bytes), kServedGameId, "InstallPath");
  if (!value || value->empty()) return std::optional<std::string>{};
  return value;
}

std::size_t remove_left_redownload_trash() {
  auto path = trash_list_path();
  if (!path) return 0;
  std::optional<std::vector<TrashEntry>> entries;
  {
    std::lock_guard lock(trash_list_lock());
    entries = read_trash_list(*path);
  }
  if (!entries) {
    write_log(DiagnosticLogLevel::Warning, kCategory, "待删除目录的记录无法读取。",
              nlohmann::json{{"file", shown(path->string())}});
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    const std::string folder = shown(entry.parent + "/" + entry.name);
    const nlohmann::json where{{"target", folder}, {"trash", entry.trash}};
    const auto log_entry = [&](std::string_view message, std::string_view why) {
      nlohmann::json details = where;
      details["reason"] = why;
      write_log(DiagnosticLogLevel::Info, kCategory, message, details);
    };
    const auto keep = [&](std::string_view why) { log_entry("保留待删除目录的记录。", why); };
    const auto drop = [&](std::string_view why) {
      log_entry("删除待删除目录的记录。", why);
      update_trash_list(entry, false);
    };
    if (set_aside_by_running_process(entry)) {
      keep("记录它的进程仍在运行");
      continue;
    }
    // The parent itself, a mount's root too: only it and the trash folder
    // must lie on one mount, as when the folder was set aside.
    auto parent = platform::open_folder_path(entry.parent);
    if (!parent) {
      if (parent.error().kind == platform::HoldFailure::Kind::not_absolute) {
        drop("上级目录不是绝对路径");
      } else {
        keep("上级目录不在（磁盘未挂载？）");
      }
      continue;
    }
    auto parent_facts = platform::file_facts_at(parent->get(), "");
    auto trash_facts = platform::file_facts_at(parent->get(), entry.trash.c_str());
    const bool same_disk = parent_facts && parent_facts->device == entry.device;
    if (!trash_facts) {
      if (trash_facts.error() == ENOENT && same_disk) {
        drop("待删除目录已不在");
      } else {
        keep(trash_facts.error() == ENOENT ? "上级目录现在位于另一磁盘" : sys_error_text(trash_facts.error()));
      }
      continue;
    }
    if (trash_facts->device != entry.device) {
      keep("待删除名下现在是另一磁盘");
      continue;
    }
    platform::FileFacts facts;
    facts.device = static_cast<dev_t>(entry.device);
    facts.inode = static_cast<ino_t>(entry.inode);
    auto held = platform::hold_child_folder(parent->get(), entry.trash, facts);
    if (!held) {
      drop("待删除名下是另一个对象");
      continue;
    }
    SetAside aside{entry.parent + "/" + entry.name, std::move(*held), entry};
    Removal removal = remove_dir_with_retries(aside, std::chrono::milliseconds(0));
    const bool done = removal.status.has_value() && removal.other_mounts.empty();
    if (done) ++removed;
    nlohmann::json details = where;
    details["error"] = removal.status ? nlohmann::json() : nlohmann::json(removal.status.error());
    details["other_mounts"] = removal.other_mounts;
    write_log(done ? DiagnosticLogLevel::Info : DiagnosticLogLevel::Warning, kCategory,
              done ? "已删除上次未删完的目录。" : "上次未删完的目录仍未能完全删除。", details);
  }
  return removed;
}

Result<LegacyClearAndRedownloadResult> legacy_clear_and_redownload(const LegacyInstallSettings& settings,
                                                                   const LegacyPathSettings& paths,
                                                                   const LegacyClearAndRedownloadRequest& request) {
  const auto retry_delay = settings.delete_retry_delay;
  auto recorded = recorded_install_path_bytes();
  if (!recorded) return fail(recorded.error());
  const std::optional<std::string> previous = *recorded;
  const std::optional<std::string> previous_text = previous ? std::optional(shown(*previous)) : std::nullopt;
  std::optional<std::string> target;
  if (request.install_path && !trim_unicode(*request.install_path).empty()) {
    target = delivery_install_dir(paths, std::string_view(*request.install_path))
                 .string();
  }
  const std::optional<std::string> app_dir = app_folder();
  write_log(DiagnosticLogLevel::Info, kCategory, "开始清除历史安装目录。",
            nlohmann::json{{"previous_install_path", json_or_null(previous_text)},
                           {"requested_install_path", json_or_null(target)}});

  const std::vector<std::string> targets = previous ? redownload_delete_targets(*previous) : std::vector<std::string>{};

  // Each target is opened and checked once, its game ended and the folder set
  // aside under a trash name (or, where it cannot be, deleted where it stands,
  // programs first); only then is the record emptied, and only then are the
  // set-aside folders removed.
  std::vector<std::string> looked_at;
  struct Outcome {
    std::vector<std::string> errors;
    bool deleted = false;
  };
  std::vector<Outcome> outcomes(targets.size());
  std::vector<std::pair<std::size_t, SetAside>> set_aside_folders;
  const auto remove_one = [&](std::size_t index, SetAside& aside) {
    Outcome& outcome = outcomes[index];
    const std::string t = shown(aside.target);
    Removal removal = remove_dir_with_retries(aside, retry_delay);
    for (const auto& entry : removal.other_mounts) {
      std::string text = fmt::format(kOtherMountText, entry);
      write_log(DiagnosticLogLevel::Warning, kCategory, text, nlohmann::json{{"target", t}, {"entry", entry}});
      outcome.errors.push_back(std::move(text));
    }
    if (removal.status && removal.other_mounts.empty()) {
      outcome.deleted = true;
      write_log(DiagnosticLogLevel::Info, kCategory, "已删除 ArdentHero 目录。", nlohmann::json{{"target", t}});
    } else if (!removal.status) {
      outcome.errors.push_back(removal.status.error());
      write_log(DiagnosticLogLevel::Warning, kCategory, removal.status.error(), nlohmann::json{{"target", t}});
    }
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& t = targets[i];
    looked_at.push_back(shown(t));
    Examined examined = examine_target(settings, t, app_dir);
    if (examined.refusal) {
      outcomes[i].errors.push_back(*examined.refusal);
      write_log(DiagnosticLogLevel::Warning, kCategory, *examined.refusal,
                nlohmann::json{{"target", shown(t)}, {"app_install_root", json_or_null(app_dir)}});
      continue;
    }
    if (!examined.held) {
      write_log(DiagnosticLogLevel::Info, kCategory, "跳过不存在的删除目标。", nlohmann::json{{"target", shown(t)}});
      continue;
    }
    kill_processes_inside(examined.held->folder.get());
    auto aside = set_aside(t, std::move(*examined.held));
    if (!aside) {
      outcomes[i].errors.push_back(aside.error());
      write_log(DiagnosticLogLevel::Warning, kCategory, aside.error(), nlohmann::json{{"target", shown(t)}});
      continue;
    }
    if (aside->entry.trash.empty()) {
      // Where it stands: gone before the record stops naming it, so that a
      // kill leaves a folder that the next clearing still finds.
      remove_one(i, *aside);
    } else {
      set_aside_folders.emplace_back(i, std::move(*aside));
    }
  }
  const auto remove_set_aside = [&] {
    for (auto& [index, aside] : set_aside_folders) remove_one(index, aside);
  };

  // The record: the chosen folder of the next download where there is one, in
  // the same write that stops it naming the old folder; else emptied.
  Status saved = target ? save_install_path(*target) : Status{};
  Status cleared;
  if (!target || !saved) {
    auto db = legacy_db_path();
    cleared = db ? Status{} : Status(fail(db.error()));
    std::error_code ec;
    if (db && fs::is_regular_file(*db, ec)) {
      cleared = update_game_section(*db, {{"InstallPath", ""}}, "清除安装目录失败 {}: {}");
    }
  }
  invalidate_install_dir_cache();
  if (!cleared) {
    write_log(DiagnosticLogLevel::Error, kCategory, "清除安装路径配置失败。", nlohmann::json{{"error", cleared.error()}});
    // The folders already set aside are no installation any more: they go.
    remove_set_aside();
    return fail(cleared.error());
  }
  remove_set_aside();

  if (target) {
    if (!saved) {
      write_log(DiagnosticLogLevel::Error, kCategory, "保存首次下载目标目录失败。",
                nlohmann::json{{"target_install_path", *target}, {"error", saved.error()}});
      return fail(saved.error());
    }
    struct stat st {};
    const bool exists = ::lstat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    write_log(DiagnosticLogLevel::Info, kCategory, "已保存首次下载目标目录。",
              nlohmann::json{{"target_install_path", *target}, {"directory_exists", exists}});
  }

  std::vector<std::string> deleted, errors;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (outcomes[i].deleted) deleted.push_back(shown(targets[i]));
    errors.insert(errors.end(), outcomes[i].errors.begin(), outcomes[i].errors.end());
  }
  nlohmann::json summary{{"delete_targets", looked_at},
                         {"deleted_folders", deleted},
                         {"delete_errors", errors},
                         {"previous_install_path", json_or_null(previous_text)}};
  if (errors.empty()) {
    write_log(DiagnosticLogLevel::Info, kCategory, "已清除历史安装目录并准备重新下载。", summary);
  } else {
    write_log(DiagnosticLogLevel::Warning, kCategory, "安装目录未能完全删除，已清除配置并准备重新下载（将覆盖安装）。",
              summary);
  }
  LegacyClearAndRedownloadResult result;
  result.cleared = true;
  result.install_path = target ? target : previous_text;
  if (!deleted.empty()) result.deleted_folder = deleted.back();
  return result;
}

}  // namespace vornw::shell
