/*
 * Hands control from the running shell back to the older launcher in the program folder, or starts
 * a background restore when that client's files are not there. A request first cancels the game's
 * downloads, then settles partly downloaded packages, then either waits for the old client to be
 * gone and starts the launcher, or starts the restore thread. Packages are renamed or deleted only
 * after no holder of them is found, which is why the downloads stop first. A process-wide flag
 * keeps restores from overlapping. A failure ends the sequence with its text, and steps already
 * done are not undone.
 */
#include "shell/legacy_launcher/switch_back.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/monotonic_clock.h"
#include "base/utf.h"
#include "platform/message_window.h"
#include "platform/named_semaphore.h"
#include "platform/process.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_launcher/legacy_restore.h"
#include "shell/legacy_launcher/startup_handoff.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/linknode/linknode.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::string_view kPackagePrefix = "Ardenthero_";
constexpr std::string_view kPackageSuffix = ".zip";
constexpr std::string_view kTempSuffix = ".temp";
constexpr std::string_view kDownloadingSuffix = ".downloading";

// Device and inode together identify a file under whatever name a process opened it; the path
// serves only the message.
struct FileId {
  dev_t dev;
  ino_t ino;
  fs::path path;
};

// The size of a regular file, without following a link in its place.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Picks the process entries out of /proc and the descriptor entries out of fd, where it also drops
// "." and "..". Empty text is not a number.
bool is_decimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first of the files that some process holds open (/proc/<pid>/fd).
std::optional<fs::path> first_held_open(const std::vector<FileId>& files) {
  if (files.empty()) return std::nullopt;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<fs::path> held;
  while (!held) {
    dirent* p = ::readdir(proc);
    if (!p) break;
    if (!is_decimal(p->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // A process can end between the two directory reads, or deny access to its descriptors; the
    // scan then goes on with the next one.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!is_decimal(f->d_name)) continue;
      struct stat st {};
      // The entries are links, so stat is used here to reach the open file itself; lstat would
      // describe the link and never match.
      if (::stat((fd_dir + "/" + f->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      for (const auto& file : files) {
        if (file.dev == st.st_dev && file.ino == st.st_ino) {
          held = file.path;
          break;
        }
      }
      if (held) break;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

// Waits until no process holds one of the files open.
Status wait_until_released(const std::vector<fs::path>& paths, const SwitchBackTimings& t) {
  const auto start = monotonic_now();
  for (;;) {
    // The identities are collected anew in each round, because a file can be replaced or disappear
    // during the wait. Missing files drop out, and an empty list counts as released.
    std::vector<FileId> files;
    for (const auto& path : paths) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back({st.st_dev, st.st_ino, path});
    }
    auto held = first_held_open(files);
    if (!held) return {};
    // The limit is tested after the scan, so even a limit of zero allows one full look.
    if (monotonic_now() - start >= t.package_release_limit)
      return fail(fmt::format("切换旧版前安装包仍被其他程序占用 {}，请稍后再试。", path_text(*held)));
    std::this_thread::sleep_for(t.package_release_pause);
  }
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(sys_error_text(errno));
  return {};
}

// Leaves the larger of the two files under the .temp name. With d at 300 bytes and t at 200, t is
// deleted and d takes its name; with t at 300 or more, d is deleted. A missing t counts as 0, so
// an empty d is deleted and no .temp is made.
Status hand_over_downloading(const fs::path& d, const fs::path& t, std::uint64_t d_size) {
  const auto t_size = regular_file_size(t);
  if (t_size.value_or(0) >= d_size) {
    if (auto removed = remove_file(d); !removed)
      return fail(fmt::format("切换旧版前删除较小 .downloading 失败 {}: {}", path_text(d), removed.error()));
    return {};
  }
  if (t_size) {
    // The rename would replace t anyway; deleting it separately gives a failure here its own
    // message.
    if (auto removed = remove_file(t); !removed)
      return fail(fmt::format("切换旧版前删除较小 .temp 失败 {}: {}", path_text(t), removed.error()));
  }
  if (::rename(d.c_str(), t.c_str()) != 0)
    return fail(fmt::format("切换旧版前迁移 .downloading 到 .temp 失败 {} -> {}: {}", path_text(d), path_text(t),
                            sys_error_text(errno)));
  return {};
}

// Keeps the larger file, and the package on a tie: t at 500 and p at 200 deletes p, while 500 and
// 500 deletes t. Unlike the step before, neither file is renamed. The caller makes sure that both
// exist.
Status hand_over_temp(const fs::path& t, const fs::path& p, std::uint64_t t_size, std::uint64_t p_size) {
  const json details{{"temp_path", path_text(t)},
                     {"package_path", path_text(p)},
                     {"temp_size", t_size},
                     {"package_size", p_size}};
  if (p_size < t_size) {
    if (auto removed = remove_file(p); !removed)
      return fail(fmt::format("切换旧版前删除较小安装包残片失败 {}: {}", path_text(p), removed.error()));
    write_log(DiagnosticLogLevel::Info, kLegacyRestoreCategory,
              "切换旧版前已删除较小的安装包残片，保留 .temp 续传文件。", details);
    return {};
  }
  if (auto removed = remove_file(t); !removed)
    return fail(fmt::format("切换旧版前删除较小 .temp 残片失败 {}: {}", path_text(t), removed.error()));
  write_log(DiagnosticLogLevel::Info, kLegacyRestoreCategory,
            "切换旧版前已删除较小的 .temp 残片，保留安装包续传文件。", details);
  return {};
}

LegacyRestoreStatus status_reply(std::string_view status, const fs::path& launcher,
                                 std::optional<fs::path> installer, const fs::path& root) {
  LegacyRestoreStatus reply;
  reply.status = std::string(status);
  reply.launcher_path = path_text(launcher);
  if (installer) reply.installer_path = path_text(*installer);
  reply.install_root = path_text(root);
  return reply;
}

}  // namespace

std::atomic<bool>& legacy_restore_running() {
  // A function-local static is initialised once even when threads make the first call together,
  // and every caller gets the same flag.
  static std::atomic<bool> running{false};
  return running;
}

std::string path_text(const fs::path& path) { return sanitize_utf8(path.native()); }

// Reduces file names to the package names they belong to: "Ardenthero_1.zip.temp" gives
// "Ardenthero_1.zip". A finished package without a partial suffix gives nothing. The prefix and
// suffixes are matched with case, but duplicates are found without it, and the first spelling
// stays.
std::vector<std::string> partial_package_stems(const std::vector<std::string>& names) {
  std::vector<std::string> stems;
  for (const auto& name : names) {
    std::string_view stem = name;
    if (stem.ends_with(kTempSuffix)) {
      stem.remove_suffix(kTempSuffix.size());
    } else if (stem.ends_with(kDownloadingSuffix)) {
      stem.remove_suffix(kDownloadingSuffix.size());
    } else {
      continue;
    }
    if (!stem.starts_with(kPackagePrefix) || !stem.ends_with(kPackageSuffix)) continue;
    bool seen = false;
    for (const auto& s : stems) seen = seen || ascii_iequals(s, stem);
    if (!seen) stems.emplace_back(stem);
  }
  return stems;
}

Status hand_over_partial_packages(const fs::path& download_dir, const SwitchBackTimings& timings) {
  DIR* dir = ::opendir(download_dir.c_str());
  if (!dir) {
    // No download folder means that there is nothing to hand over, which counts as success.
    if (errno == ENOENT) return {};
    return fail(fmt::format("切换旧版前读取下载目录失败 {}: {}", path_text(download_dir), sys_error_text(errno)));
  }
  // The names are gathered and the directory closed before anything is renamed, since changing a
  // directory while reading it can skip or repeat entries.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.push_back(sanitize_utf8(name));
  }
  ::closedir(dir);

  const auto stems = partial_package_stems(names);
  std::vector<fs::path> files;
  for (const auto& stem : stems) {
    for (std::string_view suffix : {kDownloadingSuffix, kTempSuffix, std::string_view{}})
      files.push_back(download_dir / (stem + std::string(suffix)));
  }
  // The wait covers all names of all packages before the first change, so running into the limit
  // leaves every file as it was.
  if (auto released = wait_until_released(files, timings); !released) return released;

  for (const auto& stem : stems) {
    const fs::path d = download_dir / (stem + std::string(kDownloadingSuffix));
    const fs::path t = download_dir / (stem + std::string(kTempSuffix));
    const fs::path p = download_dir / stem;
    if (auto d_size = regular_file_size(d)) {
      if (auto moved = hand_over_downloading(d, t, *d_size); !moved) return moved;
    }
    // The sizes are read after the first step because it may have changed .temp. With .downloading
    // at 300, .temp at 200 and the package at 250, .temp is now 300 and the package is the one
    // deleted; the old 200 would have decided the other way.
    const auto t_size = regular_file_size(t);
    const auto p_size = regular_file_size(p);
    if (t_size && p_size) {
      if (auto kept = hand_over_temp(t, p, *t_size, *p_size); !kept) return kept;
    }
  }
  return {};
}

// Both files have to be regular ones. With the error code overload, a path that cannot be examined
// counts as absent instead of throwing.
bool legacy_client_files_present(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kLegacyLauncherFileName, ec) &&
         fs::is_regular_file(folder / kLegacyClientFileName, ec);
}

// Takes the client as gone only when its window is not found and its semaphore can be acquired in
// the same round. The limit is tested before each round, so a limit of zero fails without a look,
// and a round already begun may run past it.
Status wait_legacy_client_exit(const SwitchBackTimings& t) {
  const auto start = monotonic_now();
  while (monotonic_now() - start < t.client_exit_limit) {
    if (!platform::find_window(std::nullopt, kLegacyClientPresenceName)) {
      auto semaphore = platform::NamedSemaphore::create_or_open(kLegacyClientPresenceName);
      if (semaphore) {
        // The semaphore is acquired only as a probe, so it is released at once; keeping it would
        // make this shell look like the client still running.
        if (semaphore->wait(t.semaphore_wait) == platform::NamedSemaphore::Wait::acquired) {
          (void)semaphore->release();
          semaphore->close();
          return {};
        }
        semaphore->close();
      }
    }
    std::this_thread::sleep_for(t.client_probe_pause);
  }
  write_log(DiagnosticLogLevel::Warning, kLegacyRestoreCategory, "旧版拉力网仍在退出中，已取消本次返回旧版。");
  return fail("旧版拉力网仍在退出中，请稍后再试。");
}

Status start_legacy_launcher(const fs::path& launcher_path, const fs::path& program_folder) {
  // The files are checked again because the caller may have waited a while for the old client
  // since its own check.
  if (!legacy_client_files_present(program_folder))
    return fail("旧版拉力网文件不完整，已取消切换，请先恢复安装。");
  // This has to succeed before the launcher starts. An error and a plain false both stop the
  // switch, each with its own message.
  auto restored = restore_legacy_mainexe(program_folder);
  if (!restored) return fail(restored.error());
  if (!*restored) return fail("旧版主程序不存在，未修改 Mainexe，已取消切换。");

  platform::ProcessOptions options;
  options.program = launcher_path;
  options.working_dir = program_folder;
  options.capture_output = false;
  auto child = platform::start_process(options);
  if (!child) return fail(fmt::format("启动旧版拉力网失败 {}: {}", path_text(launcher_path), child.error()));
  return {};
}

// _exit skips exit handlers and static destructors, so threads still running do not meet destroyed
// objects. Buffered stdio output is not flushed either.
void end_process_after_handoff(int code) { ::_exit(code); }

void schedule_exit_after_handoff(std::shared_ptr<LegacyLauncherHost> host, std::chrono::milliseconds delay) {
  // The copied host pointer keeps the host alive through the delay, even if the caller has let go
  // of it.
  auto end = [delay, host] {
    std::this_thread::sleep_for(delay);
    host->end_shell(0);
  };
  // If no thread can be created, the calling thread sleeps through the delay and ends the shell
  // itself, so its caller waits that long.
  try {
    std::thread(end).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own the hand-off still ends the shell.
    end();
  }
}

Result<LegacyRestoreStatus> legacy_launcher_open_or_restore(const std::shared_ptr<LegacyLauncherHost>& host,
                                                            const LegacyLauncherSettings& settings,
                                                            const SignatureProbeSettings& probe,
                                                            const LegacyPathSettings& paths) {
  auto folder = program_dir();
  if (!folder) return fail(folder.error());
  const fs::path launcher = *folder / kLegacyLauncherFileName;
  const fs::path installer = *folder / settings.restore.installer_file_name;

  // This comes before the packages are touched, since a download still writing would hold its file
  // open and use up the waiting time below.
  auto cancelled = host->cancel_game_downloads(kServedGameId, "legacy_launcher_switch");
  if (!cancelled) return fail(fmt::format("切换旧版前停止新拉力网下载失败: {}", cancelled.error()));
  if (*cancelled > 0) {
    write_log(DiagnosticLogLevel::Info, kLegacyRestoreCategory, "切换旧版前已取消新拉力网下载任务。",
              json{{"game_id", kServedGameId}, {"cancelled_count", *cancelled}});
  }
  if (auto handed = hand_over_partial_packages(delivery_download_dir(paths, std::nullopt), settings.switch_back); !handed)
    return fail(handed.error());

  // A restore in progress may have put only some of the client's files in place, so it is answered
  // before they are looked at. The packages have been settled by then in any case.
  if (legacy_restore_running().load())
    return status_reply(LegacyRestoreStatus::kRestoreInProgress, launcher, installer, *folder);

  if (legacy_client_files_present(*folder)) {
    if (auto gone = wait_legacy_client_exit(settings.switch_back); !gone) return fail(gone.error());
    if (auto started = start_legacy_launcher(launcher, *folder); !started) return fail(started.error());
    write_log(DiagnosticLogLevel::Info, kLegacyRestoreCategory, "已启动旧版拉力网。",
              json{{"launcher_path", path_text(launcher)}});
    // The end is scheduled only once the launcher has started; after any earlier failure the shell
    // keeps running.
    schedule_exit_after_handoff(host, settings.switch_back.exit_delay);
    return status_reply(LegacyRestoreStatus::kLaunched, launcher, std::nullopt, *folder);
  }

  // Testing and setting happen in one step. Two requests can both pass the earlier load, but only
  // the first sees false here and starts a restore; the second gets the in-progress reply.
  if (legacy_restore_running().exchange(true))
    return status_reply(LegacyRestoreStatus::kRestoreInProgress, launcher, installer, *folder);
  try {
    // std::thread copies its arguments, so the detached thread does not depend on the references
    // passed to this call.
    std::thread(legacy_restore_thread, host, settings, probe, *folder, launcher, installer).detach();
  } catch (const std::system_error& e) {
    // No thread exists to do the restore, so the flag is given back; left set, it would turn later
    // requests away as in progress.
    legacy_restore_running().store(false);
    return fail(fmt::format("启动旧版恢复线程失败: {}", e.what()));
  }
  return status_reply(LegacyRestoreStatus::kRestoreStarted, launcher, installer, *folder);
}

}  // namespace vornw::shell
