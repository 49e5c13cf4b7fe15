/*
 * At startup this turns what an earlier run left behind into delivery tasks in the shared
 * GameDeliveryState. recover_unfinished_downloads_at_startup first queues the self-update an
 * installed game still owes, then looks in the download folder for a package to resume. That
 * second path scans the folder, picks one candidate, merges its fragments, measures the result,
 * asks the CDN for the full size and stores a paused task. Both paths insert the task before they
 * publish its event, so a listener that looks it up finds it. Failures are logged and startup goes
 * on.
 */
#include "shell/game_delivery/delivery_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/delivery_pipeline.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/game_delivery/install_path.h"
#include "shell/game_delivery/package_download.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Level = DiagnosticLogLevel;

namespace {

// as_candidate tries these endings before the empty one.
constexpr std::string_view kSuffixes[] = {".temp", ".downloading"};

std::int64_t unix_ms(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // A time before 1970 counts as 0, so such files tie on time in the sort and are ordered by size.
  return ms < 0 ? 0 : ms;
}

// The arguments are swapped, so true means a sorts after b. The casts keep UTF-8 bytes from 0x80
// up above ASCII on platforms where plain char is signed.
bool bytes_greater(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

std::optional<RecoveryCandidate> as_candidate(const fs::path& folder, const char* raw_name, const struct stat& st) {
  // Folders and links are not resumed, and an empty file has nothing to resume.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const std::string name = sanitize_utf8(raw_name);
  // A complete package (its run ended while it was checked or unpacked)
  // comes back as well: without it the task would be gone until the player
  // asks for the download again. Its suffix is empty.
  for (auto suffix : {kSuffixes[0], kSuffixes[1], std::string_view()}) {
    // Every name ends with the empty suffix, so that one has to be tried last. For a package name
    // P, the file "P.temp" matches ".temp" first and is recorded as package P. If the part before
    // a suffix is no package name, the loop goes on to the next suffix.
    if (!name.ends_with(suffix)) continue;
    const std::string package = name.substr(0, name.size() - suffix.size());
    if (!is_package_file_name(package)) continue;
    RecoveryCandidate c;
    c.file_name = package;
    // The path is built from the raw name, not the sanitized one: if sanitizing changed any bytes,
    // the sanitized name would no longer open the file.
    c.path = folder / raw_name;
    c.suffix = std::string(suffix);
    c.bytes = static_cast<std::uint64_t>(st.st_size);
    // The sum is in nanoseconds and the system clock's tick may be coarser, so the conversion has
    // to be explicit.
    c.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return c;
  }
  return std::nullopt;
}

// The partial files of the folder, one per package (the larger, then the
// later). A missing folder has none. Error: the system's text.
Result<std::vector<RecoveryCandidate>> scan_candidates(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return std::vector<RecoveryCandidate>{};
    return fail(sys_error_text(errno));
  }
  std::map<std::string, RecoveryCandidate> kept;
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW the result describes a link itself, which as_candidate then rejects
    // as not regular. An entry that can't be examined is skipped and does not fail the scan.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto candidate = as_candidate(folder, entry->d_name, st);
    if (!candidate) continue;
    // The key is the package name without suffix, so P, "P.temp" and "P.downloading" compete for
    // one place. With 300 bytes in "P.temp" and 500 in "P.downloading", the second is kept
    // whichever is read first. On equal size and time the first one read stays.
    auto [it, added] = kept.try_emplace(candidate->file_name, *candidate);
    if (added) continue;
    const auto& old = it->second;
    if (candidate->bytes > old.bytes || (candidate->bytes == old.bytes && candidate->modified > old.modified)) {
      it->second = *candidate;
    }
  }
  ::closedir(dir);
  std::vector<RecoveryCandidate> out;
  for (auto& [name, c] : kept) out.push_back(std::move(c));
  // Newest first, because the caller takes the front: a file of 10 bytes changed at 2000 ms comes
  // before one of 900 bytes changed at 1000 ms. Size and then name settle ties, and since names
  // are unique here no two candidates compare equal.
  std::stable_sort(out.begin(), out.end(), [](const RecoveryCandidate& a, const RecoveryCandidate& b) {
    if (unix_ms(a.modified) != unix_ms(b.modified)) return unix_ms(a.modified) > unix_ms(b.modified);
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return bytes_greater(a.file_name, b.file_name);
  });
  return out;
}

// Removes the complete packages of the download folder once the client they
// brought is installed and recorded: a run that ended between the install
// and the package's removal left one, which nothing would ever use again.
// Partial files stay.
void remove_installed_packages(const fs::path& download_dir, const fs::path& client) {
  const auto recorded = legacy_db_install_path();
  // A failed lookup and a missing record both leave the packages in place, since only a recorded
  // install shows they are no longer needed.
  if (!recorded || !*recorded) return;
  std::error_code ec;
  // equivalent compares the folders themselves, not their spelling, so a path through a link still
  // matches. On an error it returns false and nothing is removed.
  if (!fs::equivalent(fs::path(**recorded), client, ec)) return;
  DIR* dir = ::opendir(download_dir.c_str());
  if (!dir) return;
  // Names are collected first and removed after the folder is closed, so that deleting does not
  // disturb the listing.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_package_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const fs::path path = download_dir / name;
    // A package that can't be removed is passed over; only real removals are logged.
    if (::unlink(path.c_str()) != 0) continue;
    write_log(Level::Info, "delivery.recovery.package_removed", "游戏客户端已安装并记录，删除遗留的安装包。",
              Json{{"game_id", std::string(kServedGameId)}, {"path", folder_text(path)},
                   {"install_path", folder_text(client)}});
  }
}

// The remote size of the package on the default CDN host, when it answers.
std::optional<std::uint64_t> remote_size(const std::string& url, std::chrono::seconds limit) {
  auto probe = curl_head_size(url, static_cast<std::uint64_t>(limit.count()));
  // A reported size of 0 counts as unknown, which also keeps the caller from dividing by zero.
  if (!probe || !probe->exists || !probe->total_bytes || *probe->total_bytes == 0) return std::nullopt;
  return probe->total_bytes;
}

}  // namespace

Json recovery_candidates_to_json(const std::vector<RecoveryCandidate>& candidates) {
  Json list = Json::array();
  for (const auto& c : candidates) {
    list.push_back(Json{{"file_name", c.file_name},
                        {"path", folder_text(c.path)},
                        {"bytes", c.bytes},
                        {"suffix", c.suffix},
                        {"modified_unix_ms", unix_ms(c.modified)}});
  }
  return list;
}

// Yields at most one task. An empty result means there is nothing to resume, which is not an
// error; a returned task is either newly stored or one that was already in the state.
Result<std::optional<DeliveryTask>> recover_unfinished_downloads(const DeliveryServices& services,
                                                                 GameDeliveryState& state) {
  const LegacyPathSettings& paths = *services.paths;
  const fs::path install_dir = delivery_install_dir(paths, std::nullopt);
  auto client = locate_installed_client(paths, install_dir);
  // The deep scan runs only when the first lookup finds no client.
  if (!client) client = find_installed_client_dir(services.install->deep_scan_roots);
  // An installed client ends the recovery here: complete packages may be cleaned up, but no
  // download task is made.
  if (client) {
    remove_installed_packages(delivery_download_dir(paths, std::nullopt), *client);
    write_log(Level::Info, "delivery.recovery.skipped_installed", "本地已有游戏客户端，跳过未完成安装包扫描与下载恢复。",
              Json{{"game_id", std::string(kServedGameId)},
                   {"install_path", folder_text(*client)},
                   {"partial_files_preserved", true}});
    return std::nullopt;
  }

  const fs::path download_dir = delivery_download_dir(paths, std::nullopt);
  Json suffixes = Json::array();
  for (auto suffix : kSuffixes) suffixes.push_back(std::string(suffix));
  write_log(Level::Info, "delivery.recovery.scan_start", "应用启动时检查未完成的安装包临时文件。",
            Json{{"game_id", std::string(kServedGameId)},
                 {"download_dir", folder_text(download_dir)},
                 {"temp_suffixes", suffixes}});
  auto candidates = scan_candidates(download_dir);
  if (!candidates) {
    write_log(Level::Warning, "delivery.recovery.scan_failed", "读取下载目录失败，跳过临时文件恢复。",
              Json{{"download_dir", folder_text(download_dir)}, {"error", candidates.error()}});
    return fail(fmt::format("读取下载目录失败 {}: {}", folder_text(download_dir), candidates.error()));
  }
  if (candidates->empty()) {
    write_log(Level::Info, "delivery.recovery.none", "未发现可继续下载的安装包临时文件。",
              Json{{"game_id", std::string(kServedGameId)}, {"download_dir", folder_text(download_dir)}});
    return std::nullopt;
  }

  const RecoveryCandidate selected = candidates->front();
  write_log(Level::Info, "delivery.recovery.selected", "已选择用于断点续传的安装包临时文件。",
            Json{{"game_id", std::string(kServedGameId)},
                 {"selected_file_name", selected.file_name},
                 {"selected_path", folder_text(selected.path)},
                 {"selected_bytes", selected.bytes},
                 {"selected_suffix", selected.suffix},
                 {"candidate_count", candidates->size()},
                 {"candidates", recovery_candidates_to_json(*candidates)}});

  // The merge has to come before the size is read: the task must report the bytes of the merged
  // file, while selected.bytes is only what the scan saw.
  if (auto merged = merge_partial_fragments(download_dir, selected.file_name); !merged) return fail(merged.error());
  // A complete package is measured where it lies; a partial one is measured at the path used for
  // partial downloads, which may differ from the file the scan found.
  const fs::path partial =
      selected.suffix.empty() ? selected.path : partial_download_path(download_dir, selected.file_name);
  auto size = file_len(partial);
  if (!size) return fail(fmt::format("读取安装包临时文件大小失败 {}: {}", folder_text(partial), size.error()));
  // The scan already dropped empty files, but this size is read afresh after the merge.
  if (*size == 0) {
    write_log(Level::Info, "delivery.recovery.empty", "安装包临时文件为空，忽略本次恢复。",
              Json{{"path", folder_text(partial)}});
    return std::nullopt;
  }

  // The task keeps the address unsigned: the run signs it afresh each time
  // (a signature made now would be stale when the player resumes hours later).
  const DeliverySettings settings = *services.settings;
  const auto& domains = settings.cdn.domains;
  const std::string url = "https://" + (domains.empty() ? std::string() : domains.front()) + selected.file_name;
  // The signed address serves this probe only. Without an answer total stays empty and the task is
  // still restored.
  const auto total = remote_size(sign_download_url(settings.cdn, url), settings.recovery_probe_limit);
  // Downloaded bytes are scaled to at most 84: 500 of 1000 bytes give 42, and a complete package
  // gives 84. The cap also holds if the local file is larger than the remote one. With an unknown
  // total the rate is a fixed 4.
  const double progress =
      total ? std::min(84.0, static_cast<double>(*size) / static_cast<double>(*total) * 84.0) : 4.0;

  auto id = next_recovered_task_id(state);
  if (!id) return fail(id.error());
  DeliveryTaskEntry entry;
  entry.task = new_download_task(*id, std::string(kServedGameId), DeliveryTaskType::Download,
                                 DeliveryTaskStatus::Paused, install_dir, package_version(selected.file_name));
  auto& t = entry.task;
  t.progress_rate = progress;
  t.downloaded_bytes = *size;
  t.total_bytes = total;
  entry.install_dir = install_dir;
  entry.download_dir = download_dir;
  entry.source_policy = "url:" + url;

  // A task already found for this version is returned as it is, with no second entry and no event.
  auto earlier = find_restored_task(state, t.target_version);
  if (!earlier) return fail(earlier.error());
  if (*earlier) return std::move(*earlier);
  // t refers into entry, which is moved into the state below, so the task and the policy are
  // copied while they are still intact.
  const DeliveryTask snapshot = t;
  const std::string policy = *entry.source_policy;
  auto inserted = state.with_data([&](GameDeliveryData& data) { data.tasks.insert_or_assign(*id, std::move(entry)); });
  if (!inserted) return fail(inserted.error());

  write_log(Level::Info, "delivery.recovery.task_restored", "已恢复未完成的下载任务，等待用户确认后继续。",
            Json{{"task_id", snapshot.task_id},
                 {"path", folder_text(partial)},
                 {"downloaded_bytes", *size},
                 {"total_bytes", total ? Json(*total) : Json(nullptr)},
                 {"progress_rate", progress},
                 {"source_policy", policy}});
  publish_task_state(*services.events, events::delivery_task_state_changed, snapshot);
  return snapshot;
}

// Puts a game that is installed but still owes its own update straight into the update stage.
// Unlike a resumed download, this task is queued and its worker starts without waiting for the
// player.
Result<std::optional<DeliveryTask>> recover_owed_update(const DeliveryServices& services,
                                                        const std::shared_ptr<GameDeliveryState>& state) {
  const auto folder = recorded_install_owing_update();
  // A recorded folder that no longer passes as an install gives no task.
  if (!folder || !is_legacy_install_dir(*folder)) return std::nullopt;
  auto id = next_recovered_task_id(*state);
  if (!id) return fail(id.error());
  DeliveryTaskEntry entry;
  // There is no package file to read a version from, so the fixed text "installed" takes its
  // place.
  entry.task = new_download_task(*id, std::string(kServedGameId), DeliveryTaskType::Download,
                                 DeliveryTaskStatus::Queued, *folder, "installed");
  auto& t = entry.task;
  // Download and check are marked as done, leaving the update as the open stage.
  t.progress_rate = 99.0;
  t.pipeline_stage = DeliveryPipelineStage::Update;
  t.verify_state = DeliveryVerifyState::Passed;
  entry.install_dir = *folder;
  entry.download_dir = delivery_download_dir(*services.paths, std::nullopt);
  entry.post_install_pending = true;
  const DeliveryTask snapshot = t;
  // Copied before entry is moved away, because the worker needs it afterwards.
  CancelFlag flag = entry.cancel_flag;
  auto inserted = state->with_data([&](GameDeliveryData& data) { data.tasks.insert_or_assign(*id, std::move(entry)); });
  if (!inserted) return fail(inserted.error());
  write_log(Level::Info, "delivery.recovery.update_owed", "安装后的游戏自更新尚未完成，启动后继续执行。",
            Json{{"task_id", snapshot.task_id}, {"install_path", folder_text(*folder)}});
  publish_task_state(*services.events, events::delivery_task_state_changed, snapshot);
  // The worker starts last, when its task is already stored under this id and the queued state has
  // been published.
  spawn_delivery_worker(services, state, *id, std::move(flag));
  return snapshot;
}

void recover_unfinished_downloads_at_startup(const DeliveryServices& services,
                                             const std::shared_ptr<GameDeliveryState>& state) {
  if (!state) return;
  // A failure here is only logged, so the scan for unfinished downloads still runs.
  if (auto owed = recover_owed_update(services, state); !owed) {
    write_log(Level::Warning, "delivery.recovery.failed", "启动时恢复未完成下载失败，继续进入客户端。",
              Json{{"error", owed.error()}});
  }
  auto recovered = recover_unfinished_downloads(services, *state);
  if (recovered) return;
  write_log(Level::Warning, "delivery.recovery.failed", "启动时恢复未完成下载失败，继续进入客户端。",
            Json{{"error", recovered.error()}});
}

}  // namespace vornw::shell
