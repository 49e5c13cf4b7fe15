#include "shell/game_delivery/delivery_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_describe.h"
#include "framework/app.h"
#include "shell/file_logger/file_logger.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/game_delivery/install_path.h"
#include "shell/game_delivery/package_download.h"
#include "shell/game_delivery/package_extract.h"
#include "shell/game_delivery/package_md5.h"
#include "shell/game_delivery/task_progress.h"
#include "shell/game_delivery/package_source.h"
#include "shell/game_runtime/app_context.h"
#include "shell/game_runtime/background_update.h"
#include "shell/signature_probe/app_settings.h"
#include "shell/legacy_paths/legacy_db.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Level = DiagnosticLogLevel;

namespace {


#ifdef VORNW_TESTING
std::mutex& update_mutex() {
  static std::mutex mutex;
  return mutex;
}

PostInstallUpdate& update_slot() {
  static PostInstallUpdate update;
  return update;
}

std::function<void(std::string_view)>& step_hook_slot() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
#endif

void install_step([[maybe_unused]] std::string_view step) {
#ifdef VORNW_TESTING
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard guard(update_mutex());
    hook = step_hook_slot();
  }
  if (hook) hook(step);
#endif
}

Status forced_update(const framework::App& app, const fs::path& install_dir) {
#ifdef VORNW_TESTING
  PostInstallUpdate update;
  {
    std::lock_guard guard(update_mutex());
    update = update_slot();
  }
  if (update) return update(app, install_dir);
#endif
  return post_install_forced_update(runtime_context(app), app.state<LegacyRuntimeState>(), install_dir);
}

std::string text(const fs::path& path) { return folder_text(path); }

bool usable_md5(const std::optional<std::string>& md5) { return md5 && md5->size() == 32; }

// The size of an existing file; none when its metadata cannot be read.
std::optional<std::uint64_t> size_if_any(const fs::path& path) {
  auto size = file_len(path);
  if (!size) return std::nullopt;
  return *size;
}

// Removes the name at once. Freeing a large file's blocks (most of a second
// for a package of 1 GiB) happens when the last reference to it goes: a path
// handle, closed on a thread of its own, keeps that wait off the run. The
// handle opens nothing, so no device or link is ever opened through it.
// Failures are ignored.
void remove_quietly(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  (void)std::remove(path.c_str());
  if (fd < 0) return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (...) {
    ::close(fd);
  }
}

RunStatus create_folder(const fs::path& folder, std::string_view what) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail_as(write_failure_kind(ec.value()),
                   fmt::format("{} {}: {}", what, text(folder), sys_error_text(ec.value())));
  }
  return {};
}

Status rename_file(const fs::path& from, const fs::path& to, std::string_view what) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return fail(fmt::format("{} {} -> {}: {}", what, text(from), text(to), sys_error_text(errno)));
  }
  return {};
}

Status delete_file(const fs::path& path, std::string_view what) {
  if (std::remove(path.c_str()) != 0) return fail(fmt::format("{} {}: {}", what, text(path), sys_error_text(errno)));
  return {};
}

RunStatus cancel_check(const CancelFlag& flag) {
  if (flag && flag->load()) return cancelled_failure();
  return {};
}

// The unpacked programs that run next (the updater for the forced update, the
// client at the launch) must each carry the publisher's valid signature before
// anything runs or the folder is recorded. A refused program is removed, so
// that the folder is never taken for an install.
// Programs still staged by the unpacking are checked under their temporary names.
RunStatus check_unpacked_programs(const framework::App& app, std::string_view task_id, const fs::path& install_dir,
                                  const StagedMarkers* staged = nullptr) {
  const SignatureProbeSettings probe = signature_probe_settings(app);
  for (const char* name : {"Ardent.exe", "launcher.exe"}) {
    const auto waiting = staged ? staged->staged_path(name) : std::nullopt;
    const fs::path program = waiting.value_or(install_dir / name);
    const SignatureProbeResult result = check_client_signature(probe, program);
    const bool passed = result.valid && result.publisher_matched;
    write_log(passed ? Level::Info : Level::Error, "delivery.package.signature", "已校验安装包程序的发布者签名。",
              Json{{"task_id", task_id},
                   {"path", text(install_dir / name)},
                   {"status", json_or_null(result.status)},
                   {"subject", json_or_null(result.subject)},
                   {"publisher_matched", result.publisher_matched},
                   {"error", json_or_null(result.error)}});
    if (passed) continue;
    remove_quietly(program);
    // No other run of the task makes the package's programs the publisher's.
    return fail_as(FailureKind::Final,
                   fmt::format("安装包中的 {} 未通过发布者签名校验（状态 {}，发布者{}）。", name,
                               result.status.value_or(""), result.publisher_matched ? "一致" : "不一致"));
  }
  return {};
}

Json cdn_domain_list(const CdnSettings& cdn) {
  Json list = Json::array();
  for (const auto& domain : cdn.domains) list.push_back(domain);
  return list;
}

// Steps 13 to 15: whether the final package on disk can be installed as it is.
bool cached_package_passes(const framework::App& app, GameDeliveryState& state, std::string_view task_id,
                           const PackageSource& source, const fs::path& final_path, const fs::path& partial_path,
                           const CancelFlag& flag, RunStatus& failure) {
  const auto final_size = size_if_any(final_path);
  const bool cached = final_size && (!source.total_bytes || *final_size == *source.total_bytes);
  const bool md5_available = usable_md5(source.md5);
  write_log(Level::Info, "delivery.package.cache_check", "已完成安装包缓存判定。",
            Json{{"task_id", task_id},
                 {"final_path", text(final_path)},
                 {"temp_path", text(partial_path)},
                 {"final_size", json_or_null(final_size)},
                 {"expected_size", json_or_null(source.total_bytes)},
                 {"size_match", cached},
                 {"md5_available", md5_available}});
  if (!cached) return false;
  if (!md5_available) return true;

  if (auto verifying = mark_task_verifying(app, state, task_id, final_path, source.total_bytes, flag); !verifying) {
    failure = RunStatus(verifying);
    return false;
  }
  auto actual = file_md5_certutil(final_path);
  const bool matched = actual && md5_matches(*actual, *source.md5);
  write_log(matched ? Level::Info : Level::Warning, "delivery.package.cache_md5", "已完成本地安装包 MD5 判定。",
            Json{{"task_id", task_id},
                 {"path", text(final_path)},
                 {"expected_md5", *source.md5},
                 {"actual_md5", actual ? Json(*actual) : Json(nullptr)},
                 {"matched", matched},
                 {"error", actual ? Json(nullptr) : Json(actual.error())}});
  return matched;
}

// Steps 16 and 17: a fresh download into the partial file, checked and put
// under the final name.
RunStatus download_fresh(const framework::App& app, GameDeliveryState& state, std::string_view task_id,
                      const PackageSource& source, const fs::path& final_path, const fs::path& partial_path,
                      const CancelFlag& flag) {
  if (auto local = size_if_any(final_path)) {
    write_log(Level::Warning, "delivery.package.cache_discard", "最终安装包缓存与远端大小不一致，将删除后重新下载。",
              Json{{"task_id", task_id},
                   {"path", text(final_path)},
                   {"local_size", *local},
                   {"expected_size", json_or_null(source.total_bytes)}});
    remove_quietly(final_path);
  }
  if (auto downloaded = download_package(app, state, task_id, source, partial_path, flag); !downloaded) {
    return downloaded;
  }
  if (auto c = cancel_check(flag); !c) return c;
  if (auto verifying = mark_task_verifying(app, state, task_id, partial_path, source.total_bytes, flag); !verifying) {
    return verifying;
  }
  if (usable_md5(source.md5)) {
    auto actual = file_md5_certutil(partial_path);
    if (!actual) return fail(actual.error());
    const bool matched = md5_matches(*actual, *source.md5);
    write_log(matched ? Level::Info : Level::Error, "delivery.package.download_md5", "已完成下载临时文件 MD5 校验。",
              Json{{"task_id", task_id},
                   {"path", text(partial_path)},
                   {"expected_md5", *source.md5},
                   {"actual_md5", *actual},
                   {"matched", matched}});
    if (!matched) {
      remove_quietly(partial_path);
      return fail(fmt::format("安装包 MD5 校验失败 localFileMd5:{}, onlineMd5:{}", *actual, *source.md5));
    }
  }
  if (auto c = cancel_check(flag); !c) return c;
  if (auto renamed = rename_file(partial_path, final_path, "落定安装包失败"); !renamed) return renamed;
  write_log(Level::Info, "delivery.package.download_ready", "下载文件已校验并落定为最终安装包。",
            Json{{"task_id", task_id},
                 {"path", text(final_path)},
                 {"size", json_or_null(size_if_any(final_path))},
                 {"expected_size", json_or_null(source.total_bytes)},
                 {"resolution", source.resolution}});
  return {};
}

}  // namespace

std::string package_version(std::string_view file_name) {
  while (file_name.ends_with(".zip")) file_name.remove_suffix(4);
  return std::string(file_name);
}


#ifdef VORNW_TESTING
void set_post_install_update_for_testing(PostInstallUpdate update) {
  std::lock_guard guard(update_mutex());
  update_slot() = std::move(update);
}

void set_install_step_hook_for_testing(std::function<void(std::string_view)> hook) {
  std::lock_guard guard(update_mutex());
  step_hook_slot() = std::move(hook);
}
#endif

Status merge_partial_fragments(const fs::path& download_dir, std::string_view file_name) {
  const fs::path temp = download_dir / (std::string(file_name) + ".temp");
  const fs::path old = download_dir / (std::string(file_name) + ".downloading");
  const auto old_size = size_if_any(old);
  if (!old_size) return {};
  const auto temp_size = size_if_any(temp);
  if (!temp_size) return rename_file(old, temp, "迁移旧临时下载文件失败");
  if (*temp_size < *old_size) {
    if (auto removed = delete_file(temp, "删除较小临时下载文件失败"); !removed) return removed;
    return rename_file(old, temp, "迁移较大的旧临时下载文件失败");
  }
  return delete_file(old, "删除较小旧临时下载文件失败");
}

Status run_post_install_update(const framework::App& app, GameDeliveryState& state, std::string_view task_id,
                               const CancelFlag& cancel_flag) {
  if (auto c = cancel_check(cancel_flag); !c) return fail(c.error().text);
  auto context = task_context(state, task_id);
  if (!context) return fail(context.error());
  const fs::path install_dir = context->install_dir;
  auto updating = update_and_publish(app, state, task_id, kTaskStateChangedEvent, [](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Installing;
    t.pipeline_stage = DeliveryPipelineStage::Update;
    t.progress_rate = 99.0;
    t.error.reset();
  }, cancel_flag);
  if (!updating) return updating;
  if (auto checked = check_unpacked_programs(app, task_id, install_dir); !checked) return fail(checked.error().text);

  write_log(Level::Info, "delivery.post_install_update.start", "完整包解压完成，强制执行游戏自更新。",
            Json{{"task_id", task_id}, {"install_path", text(install_dir)}, {"bypass_success_cache", true}});
  auto updated = forced_update(app, install_dir);
  write_log(updated ? Level::Info : Level::Error, "delivery.post_install_update.result", "安装后游戏自更新结果。",
            Json{{"task_id", task_id},
                 {"install_path", text(install_dir)},
                 {"success", updated.has_value()},
                 {"error", updated ? Json(nullptr) : Json(updated.error())}});
  if (!updated) return updated;
  // The update owed since the install is done: a later start need not run it again.
  if (auto cleared = clear_owed_update_mark(); !cleared) {
    write_log(Level::Warning, "delivery.post_install_update.mark", "清除安装后自更新标记失败。",
              Json{{"task_id", task_id}, {"error", cleared.error()}});
  }
  if (auto c = cancel_check(cancel_flag); !c) return fail(c.error().text);
  return update_and_publish(app, state, task_id, kTaskStateChangedEvent, [](DeliveryTaskEntry& entry) {
    entry.task.status = DeliveryTaskStatus::Completed;
    entry.task.progress_rate = 100.0;
    entry.task.error.reset();
  }, cancel_flag);
}

RunStatus run_delivery_task(const framework::App& app, GameDeliveryState& state, std::string_view task_id,
                            const CancelFlag& cancel_flag) {
  // 1. A task that only owes its update runs that alone.
  auto first = task_context(state, task_id);
  if (!first) return fail(first.error());
  if (first->post_install_pending) return run_post_install_update(app, state, task_id, cancel_flag);

  // 2. Preparing.
  auto preparing = update_and_publish(app, state, task_id, kTaskStateChangedEvent, [](DeliveryTaskEntry& entry) {
    auto& t = entry.task;
    t.status = DeliveryTaskStatus::Preparing;
    t.pipeline_stage = DeliveryPipelineStage::Download;
    t.verify_state = DeliveryVerifyState::Pending;
    t.error.reset();
    t.speed_bytes_per_sec.reset();
  }, cancel_flag);
  if (!preparing) return preparing;

  // 3. A moment for a pause that follows the start at once.
  const DeliverySettings settings = delivery_settings(app);
  std::this_thread::sleep_for(settings.preparing_wait);
  if (auto c = cancel_check(cancel_flag); !c) return c;

  // 4, 5. The entry as it is now; its folders.
  auto context = task_context(state, task_id);
  if (!context) return fail(context.error());
  const fs::path install_dir = context->install_dir;
  const fs::path download_dir = context->download_dir;
  const auto& policy = context->source_policy;
  if (auto made = create_folder(install_dir, "创建安装目录失败"); !made) return made;
  if (auto made = create_folder(download_dir, "创建下载目录失败"); !made) return made;

  // 6 to 8. The package source.
  if (auto resolving = mark_task_resolving(app, state, task_id, cancel_flag); !resolving) return resolving;
  write_log(Level::Info, "delivery.package.resolving", "正在探测下载源…");
  const auto domains = cdn_domain_list(settings.cdn);
  write_log(Level::Info, "delivery.package.resolve.start", "开始解析安装包下载源。",
            Json{{"task_id", task_id},
                 {"source_policy", json_or_null(policy)},
                 {"default_package", std::string(kDefaultPackage)},
                 {"default_domain", domains.empty() ? Json(nullptr) : domains.front()},
                 {"cdn_domains", domains},
                 {"index", fmt::format("vornnet/{}_clientfile_md5.ini", kServedGameId)}});
  auto source = resolve_package_source(settings.cdn, task_id, policy, cancel_flag);
  if (!source) {
    write_log(Level::Error, "delivery.package.resolve_failed", "安装包下载源解析失败。",
              Json{{"task_id", task_id}, {"source_policy", json_or_null(policy)}, {"error", source.error()}});
    return fail(source.error());
  }

  // 9, 10. The package's files, one partial file at most.
  const fs::path final_path = download_dir / source->file_name;
  const fs::path partial_path = partial_download_path(download_dir, source->file_name);
  if (auto merged = merge_partial_fragments(download_dir, source->file_name); !merged) return merged;
  if (auto cleaned = remove_stale_package_files(download_dir, source->file_name); !cleaned) return cleaned;

  // 11, 12. Downloading.
  write_log(Level::Info, "delivery.package.resolve", "已选定 Ardent 英雄安装包。",
            Json{{"task_id", task_id},
                 {"file_name", source->file_name},
                 {"url", source->url},
                 {"total_bytes", json_or_null(source->total_bytes)},
                 {"has_md5", source->md5.has_value()},
                 {"resolution", source->resolution},
                 {"signed", find_redir_data(source->url)}});
  const std::string version = package_version(source->file_name);
  if (auto downloading = mark_task_downloading(app, state, task_id, partial_path, source->total_bytes, version,
                                               install_dir, cancel_flag);
      !downloading) {
    return downloading;
  }

  // 13 to 17. A cached package, else a fresh download.
  RunStatus cache_failure;
  if (cached_package_passes(app, state, task_id, *source, final_path, partial_path, cancel_flag, cache_failure)) {
    remove_quietly(partial_path);
    write_log(Level::Info, "delivery.package.reuse", "检测到已下载完成且 MD5 校验通过的安装包,跳过下载直接安装。",
              Json{{"task_id", task_id},
                   {"path", text(final_path)},
                   {"size", json_or_null(size_if_any(final_path))},
                   {"resolution", source->resolution}});
  } else {
    if (!cache_failure) return cache_failure;
    if (auto fresh = download_fresh(app, state, task_id, *source, final_path, partial_path, cancel_flag); !fresh) {
      return fresh;
    }
  }

  // 18. Unpacking; a damaged package is dropped so the next attempt fetches it anew.
  if (auto installing = mark_task_install(app, state, task_id, cancel_flag); !installing) return installing;
  auto markers = extract_package(app, state, task_id, final_path, install_dir, cancel_flag);
  if (!markers) {
    if (markers.error().kind == FailureKind::BadPackage) {
      remove_quietly(final_path);
      return fail(markers.error().text);
    }
    return std::unexpected(markers.error());
  }
  if (auto c = cancel_check(cancel_flag); !c) return c;
  // A package that unpacks without the client is no installation either.
  if (!markers->completes_game_folder()) {
    remove_quietly(final_path);
    return fail(std::string(kNotAGameFolderText));
  }
  // The programs are checked where they wait, before anything is recorded.
  if (auto checked = check_unpacked_programs(app, task_id, install_dir, &*markers); !checked) {
    remove_quietly(final_path);
    return checked;
  }

  // 19 to 21. The folder recorded, with the update still owed, before its
  // marker files make it look installed: a run that ends in between leaves
  // no client that the record does not know of, and a start that finds the
  // mark runs the update.
  const auto package_size = known_or_file_size(source->total_bytes, final_path);
  if (auto recorded = write_install_path(install_dir, true); !recorded) return recorded;
  invalidate_install_dir_cache();
  install_step("recorded");
  if (auto placed = markers->place(); !placed) return placed;
  install_step("placed");
  const std::uint32_t file_count = count_installed_files(install_dir).value_or(0);
  remove_quietly(final_path);
  struct stat st {};
  const bool removed = ::lstat(final_path.c_str(), &st) != 0;
  write_log(Level::Info, "delivery.package.install_result", "安装包解压完成并写入游戏路径。",
            Json{{"task_id", task_id},
                 {"install_path", text(install_dir)},
                 {"installed_file_count", file_count},
                 {"package_size", json_or_null(package_size)},
                 {"package_file_removed", removed}});

  // 22 to 24. From here on only the update is owed.
  auto pending = state.with_data([&](GameDeliveryData& data) {
    auto it = data.tasks.find(std::string(task_id));
    if (it == data.tasks.end()) return false;
    it->second.post_install_pending = true;
    return true;
  });
  if (!pending) return fail(pending.error());
  if (!*pending) return fail(task_missing_text(task_id));
  if (auto complete = mark_extraction_complete(app, state, task_id, package_size, file_count, install_dir, cancel_flag);
      !complete) {
    return complete;
  }
  return run_post_install_update(app, state, task_id, cancel_flag);
}

}  // namespace vornw::shell
