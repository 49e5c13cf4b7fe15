#pragma once
// One run of a delivery task: from `queued` through the source, the download
// (or a cached package), the MD5 check, the unpacking, the publisher-signature
// check of the unpacked Ardent.exe and launcher.exe and the recorded install
// folder to the forced game update and `completed`. Every status write of a
// run checks that the entry still carries the run's own cancel flag, unset;
// otherwise the run ends with "任务已暂停或取消。" and writes nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/game_delivery/delivery_services.h"
#include "shell/game_delivery/game_delivery_state.h"
#include "shell/game_delivery/run_failure.h"

namespace vornw::shell {

// Runs the task once, stage by stage (delivery_flow.md); a task whose
// post-install update is still owed runs run_post_install_update alone.
// After the unpacking, in this order: the folder must hold a client (else the package is dropped as a bad one), the
// unpacked Ardent.exe and launcher.exe must pass the publisher-signature
// check, the install path is recorded with the mark that the forced update
// is owed, the client's marker files are put in place, the package is
// deleted, the forced update runs and, done, the mark goes. Errors:
// "任务已暂停或取消。", "未找到任务 {id}。", the lock text, "创建安装目录失败 {folder}: {}",
// "创建下载目录失败 {folder}: {}", the texts of the source resolution, the fold,
// the download, certutil, "安装包 MD5 校验失败 localFileMd5:{}, onlineMd5:{}",
// "落定安装包失败 {} -> {}: {}", the unpacking, kNotAGameFolderText,
// "安装包中的 {} 未通过发布者签名校验（状态 {}，发布者{}）。" (the refused program is
// removed, the package discarded, nothing recorded or run; final: no other
// run fetches the package again), the install path
// record and the forced update; each with the kind the worker acts on.
RunStatus run_delivery_task(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                            const CancelFlag& cancel_flag);

// The forced game update of the installed folder, once its programs pass the
// publisher-signature check, then `completed` and the owed-update mark
// removed from Vornnet.db. Errors: "任务已暂停或取消。", the task-missing and lock
// texts, the signature check's text, the update's text.
Status run_post_install_update(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                               const CancelFlag& cancel_flag);

// Leaves at most `<file name>.temp` in the download folder, holding the larger
// of it and the older `<file name>.downloading` (equal sizes keep `.temp`).
// Errors: "迁移旧临时下载文件失败 {} -> {}: {}", "删除较小临时下载文件失败 {}: {}",
// "迁移较大的旧临时下载文件失败 {} -> {}: {}", "删除较小旧临时下载文件失败 {}: {}".
Status merge_partial_fragments(const std::filesystem::path& download_dir, std::string_view file_name);

// The package file name without its trailing ".zip" suffixes (exact case).
std::string package_version(std::string_view file_name);

// A package that unpacks without the client's files.
inline constexpr std::string_view kNotAGameFolderText =
    "安装包解压后不是完整的游戏目录：缺少 Ardent.exe、launcher.exe 或 Config/serverlist.ini。";

#ifdef VORNW_TESTING
// Called with "recorded" once the install path and the owed-update mark are
// written and before the client's marker files are put in place; for tests
// (empty: nothing).
void set_install_step_hook_for_testing(std::function<void(std::string_view)> hook);
#endif

}  // namespace vornw::shell
