/*
 * Reads, records and searches for the install folder of the one game served here. The three
 * commands share the recorded path in the database and pass folders through the same candidate
 * inspection, whose verdict decides whether a folder counts as usable. Reading falls back from the
 * record to a resolved folder and then to the default one, without writing any of them back.
 * Setting runs in a fixed order: check, record, drop the cached resolution, cancel downloads.
 * Scanning only reports a choice; recording it takes a separate set call.
 */
#include "shell/legacy_install/install_commands.h"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json_describe.h"
#include "base/utf.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_install/clear_and_redownload.h"
#include "shell/legacy_install/game_section.h"
#include "shell/legacy_install/install_candidates.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/records/record.h"
#include "shell/records/served_game.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

namespace {

// Tests the first character only: "/x" passes, "games/ArdentHero" and an empty text fail. Whether
// the folder exists is not looked at.
bool is_absolute_folder(std::string_view folder) { return folder.starts_with('/'); }

}  // namespace

// The path is checked before the database is located, so a relative one touches nothing. The
// folder is stored as given: trimming, inspection and dropping the cached resolution are left to
// the caller.
Status save_install_path(std::string_view folder) {
  if (!is_absolute_folder(folder)) return fail(fmt::format("安装目录必须是绝对路径：{}", folder));
  auto db = legacy_db_path();
  if (!db) return fail(db.error());
  return update_game_section(*db, {{"InstallPath", std::string(folder)}}, "写入安装目录失败 {}: {}");
}

Result<LegacyInstallGetResult> legacy_install_get(const SignatureProbeSettings& probe, const LegacyInstallSettings& settings,
                                                  const LegacyPathSettings& paths) {
  // Two levels: a failed read ends the command, while a successful read without a value means
  // nothing is recorded and starts the fallbacks.
  auto recorded = legacy_db_install_path();
  if (!recorded) return fail(recorded.error());
  std::optional<std::string> folder = *recorded;
  // Taken before the fallbacks fill `folder`, so a resolved or default folder is reported with
  // persisted false.
  const bool persisted = folder.has_value();
  if (!folder) {
    if (auto resolved = resolve_legacy_install_dir(probe)) folder = resolved->string();
  }
  // Nothing recorded and no client found: the folder a download installs into
  // by default (the override, settings.cfg or the default folder), so that the
  // page creates its download there instead of guessing a folder of its own.
  if (!folder) folder = delivery_install_dir(paths, std::nullopt).string();
  std::optional<LegacyInstallCandidate> candidate;
  if (folder) candidate = inspect_install_candidate(probe, *folder, "current");
  const bool available = candidate && candidate->available;
  write_log(DiagnosticLogLevel::Info, "legacy.install.get", "读取 Ardent 英雄安装目录（设置弹窗）。",
            nlohmann::json{{"install_path", json_or_null(folder)},
                           {"persisted_in_db", persisted},
                           {"available", available},
                           {"candidate", candidate ? to_json_value(*candidate) : nlohmann::json()}});
  // The folders a redownload would delete, from the record's own bytes as the command reads them.
  std::vector<std::string> deletes;
  // A failed read or a missing record leaves the list empty instead of failing the command. A
  // fallback folder is therefore not offered for deletion.
  if (auto bytes = recorded_install_path_bytes(); bytes && *bytes) deletes = redownload_folders_to_delete(settings, **bytes);
  return LegacyInstallGetResult{std::string(kServedGameId), folder, available, persisted, std::move(deletes)};
}

Result<LegacyInstallSetResult> legacy_install_set(const SignatureProbeSettings& probe,
                                                  const CancelInstallFolderDownloads& cancel_downloads,
                                                  const LegacyInstallSetRequest& request) {
  if (request.game_id != kServedGameId) return fail(fmt::format("暂不支持设置游戏 {} 的安装目录", request.game_id));
  // Trimming comes first, since a trailing blank would hide the separator: "  /g/ArdentHero/ "
  // becomes "/g/ArdentHero/" and then "/g/ArdentHero".
  std::string folder = strip_trailing_separators(trim_unicode(request.install_path));
  if (folder.empty()) return fail("安装目录不能为空。");
  if (!is_absolute_folder(folder)) return fail(fmt::format("安装目录必须是绝对路径：{}", folder));

  // Has to precede the inspection, whose verdict it could not influence afterwards.
  forget_client_signature(folder);
  LegacyInstallCandidate candidate = inspect_install_candidate(probe, folder, "manual");
  write_log(DiagnosticLogLevel::Info, "legacy.install.validate", "手动选择目录校验完成。",
            nlohmann::json{{"candidate", to_json_value(candidate)}});
  if (!candidate.available) {
    std::vector<std::string> problems;
    if (!candidate.has_client_exe) problems.push_back("缺少 Ardent.exe");
    if (!candidate.has_launcher_exe) problems.push_back("缺少 launcher.exe");
    if (!candidate.has_server_list_ini) problems.push_back("缺少 Config\\serverlist.ini");
    // The signature is blamed only when all three files are present. A folder holding just
    // Ardent.exe is told about the two missing files, whereas a complete one signed by another
    // publisher gets this message with status Valid.
    if (problems.empty()) {
      problems.push_back(fmt::format("Ardent.exe 签名校验未通过（状态：{}，发布者：{}），要求有效签名且发布者为 {}。{}",
                                     candidate.signature_status.value_or("未取得结果"),
                                     candidate.signature_subject.value_or("未取得"), kExpectedPublisher,
                                     candidate.signature_error.value_or("")));
    }
    return fail(fmt::format("目录 {} 不可用：{}", folder, fmt::join(problems, "；")));
  }

  // A failed save returns here, before the cached resolution or any download is touched.
  if (auto saved = save_install_path(folder); !saved) return fail(saved.error());
  invalidate_install_dir_cache();
  std::size_t cancelled = 0;
  // The folder is already recorded, so a failed cancellation only logs a warning: the command
  // still succeeds and logs a count of 0.
  if (auto count = cancel_downloads(request.game_id, "legacy_install_set")) {
    cancelled = *count;
  } else {
    write_log(DiagnosticLogLevel::Warning, "legacy.install.set", "保存安装目录后取消下载任务失败。",
              nlohmann::json{{"game_id", request.game_id}, {"install_path", folder}, {"error", count.error()}});
  }
  write_log(DiagnosticLogLevel::Info, "legacy.install.set", "已保存 Ardent 英雄安装目录。",
            nlohmann::json{{"game_id", request.game_id},
                           {"install_path", folder},
                           {"source", "manual"},
                           {"cancelled_download_count", cancelled}});
  return LegacyInstallSetResult{std::string(kServedGameId), folder, true};
}

Result<LegacyInstallScanResult> legacy_install_scan(const SignatureProbeSettings& probe,
                                                    const LegacyInstallSettings& settings, bool deep) {
  const auto started = std::chrono::steady_clock::now();
  const auto entries = deep ? scan_legacy_install_candidates(settings.deep_scan_roots) : scan_legacy_install_candidates();
  auto inspected = scan_install_candidates_parallel(probe, entries);
  if (!inspected) return fail(inspected.error());
  std::vector<LegacyInstallCandidate> kept;
  std::set<std::string> seen;
  for (auto& candidate : *inspected) {
    // Spellings with the same normalized text count as one folder. The first keeps its place and
    // its original path; later ones and those with an empty key are dropped.
    std::string key = normalize_dir_text(candidate.path);
    if (key.empty() || !seen.insert(key).second) continue;
    kept.push_back(std::move(candidate));
  }
  std::optional<std::string> selected;
  std::size_t probed = 0, available = 0;
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& candidate : kept) {
    // Counts folders with all three files whatever their signature, so an unsigned client raises
    // this number but not the available one.
    if (candidate.has_client_exe && candidate.has_launcher_exe && candidate.has_server_list_ini) ++probed;
    if (candidate.available) {
      ++available;
      // The first usable folder in list order wins: a recorded folder deleted since may head the
      // list, yet a later one is selected.
      if (!selected) selected = candidate.path;
    }
    listed.push_back(to_json_value(candidate));
  }
  auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  write_log(DiagnosticLogLevel::Info, "legacy.install.scan", "登录后扫描 Ardent 英雄历史安装目录。",
            nlohmann::json{{"candidate_count", kept.size()},
                           {"deep_scan", deep},
                           {"probed_count", probed},
                           {"available_count", available},
                           {"selected_install_path", json_or_null(selected)},
                           {"duration_ms", duration.count()},
                           {"candidates", std::move(listed)}});
  return LegacyInstallScanResult{std::string(kServedGameId), selected, std::move(kept)};
}

}  // namespace vornw::shell
