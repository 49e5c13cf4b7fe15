#include "shell/game_delivery/delivery_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_describe.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif
#include "platform/process_rights.h"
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
#include "shell/signature_probe/signature_check.h"
#include "shell/legacy_paths/legacy_db.h"

namespace vornw::shell {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Level = DiagnosticLogLevel;

namespace {


#ifdef VORNW_TESTING
TestSeam<std::function<void(std::string_view)>> install_step_seam;
#endif

void install_step([[maybe_unused]] std::string_view step) {
#ifdef VORNW_TESTING
  if (auto hook = install_step_seam.get(); hook && *hook) (*hook)(step);
#endif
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
RunStatus check_unpacked_programs(const SignatureProbeSettings& probe, std::string_view task_id,
                                  const fs::path& install_dir, const StagedMarkers* staged = nullptr) {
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

// One run of a task, as the stages of delivery_flow.md. Each stage first
// writes the task fields it sets and publishes them (its mark, one of the
// status operations of delivery_task.h), then takes its step; the step's
// result names the next stage. The run holds the task's id, its cancel flag
// and what the earlier stages found (the folders, the source, the package).
enum class Stage {
  start,
  preparing,
  resolving,
  downloading,
  cache_verifying,
  reusing,
  fetching,
  download_verifying,
  unpacking,
  recording,
  unpacked,
  update_owed,
  updating,
  completed,
  done,
};

class TaskRun {
 public:
  TaskRun(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
          const CancelFlag& flag)
      : services_(services), state_(state), task_id_(task_id), flag_(flag) {}

  // Walks the stages from `stage` until the run is done or a step fails.
  RunStatus walk(Stage stage);

  // The marks.
  Status mark_preparing() { return mark_task_preparing(sink(), state_, task_id_, flag_); }
  Status mark_resolving() { return mark_task_resolving(sink(), state_, task_id_, flag_); }
  Status mark_downloading() {
    return mark_task_downloading(sink(), state_, task_id_, partial_path_, source_->total_bytes,
                                 package_version(source_->file_name), install_dir_, flag_);
  }
  Status mark_cache_verifying() {
    return mark_task_verifying(sink(), state_, task_id_, final_path_, source_->total_bytes, flag_);
  }
  Status mark_download_verifying() {
    return mark_task_verifying(sink(), state_, task_id_, partial_path_, source_->total_bytes, flag_);
  }
  Status mark_unpacking() { return mark_task_install(sink(), state_, task_id_, flag_); }
  Status mark_unpacked() {
    return mark_extraction_complete(sink(), state_, task_id_, package_size_, file_count_, install_dir_, flag_);
  }
  Status mark_updating() { return mark_task_updating(sink(), state_, task_id_, flag_); }
  Status mark_completed() { return mark_task_completed(sink(), state_, task_id_, flag_); }

  // The steps.
  RunResult<Stage> start();
  RunResult<Stage> make_folders();
  RunResult<Stage> resolve_source();
  RunResult<Stage> judge_cache();
  RunResult<Stage> check_cached_md5();
  RunResult<Stage> reuse_package();
  RunResult<Stage> fetch();
  RunResult<Stage> settle_download();
  RunResult<Stage> unpack();
  RunResult<Stage> record_install();
  RunResult<Stage> update_due();
  RunResult<Stage> run_update();

 private:
  EventSink& sink() const { return *services_.events; }

  const DeliveryServices& services_;
  GameDeliveryState& state_;
  std::string_view task_id_;
  const CancelFlag& flag_;
  // Read once the task shows "preparing".
  DeliverySettings settings_;
  fs::path install_dir_;
  fs::path download_dir_;
  std::optional<std::string> policy_;
  std::optional<PackageSource> source_;
  fs::path final_path_;
  fs::path partial_path_;
  std::optional<StagedMarkers> markers_;
  std::optional<std::uint64_t> package_size_;
  std::uint32_t file_count_ = 0;
};

struct StageRow {
  Stage stage;
  Status (TaskRun::*mark)();            // the fields the stage sets; none: it sets none itself
  RunResult<Stage> (TaskRun::*step)();  // none: the run is done
};

// The run's table: stage, mark, step (delivery_flow.md names the fields and
// the next stages).
constexpr StageRow kStages[] = {
    {Stage::start, nullptr, &TaskRun::start},
    {Stage::preparing, &TaskRun::mark_preparing, &TaskRun::make_folders},
    {Stage::resolving, &TaskRun::mark_resolving, &TaskRun::resolve_source},
    {Stage::downloading, &TaskRun::mark_downloading, &TaskRun::judge_cache},
    {Stage::cache_verifying, &TaskRun::mark_cache_verifying, &TaskRun::check_cached_md5},
    {Stage::reusing, nullptr, &TaskRun::reuse_package},
    {Stage::fetching, nullptr, &TaskRun::fetch},
    {Stage::download_verifying, &TaskRun::mark_download_verifying, &TaskRun::settle_download},
    {Stage::unpacking, &TaskRun::mark_unpacking, &TaskRun::unpack},
    {Stage::recording, nullptr, &TaskRun::record_install},
    {Stage::unpacked, &TaskRun::mark_unpacked, &TaskRun::update_due},
    {Stage::update_owed, nullptr, &TaskRun::update_due},
    {Stage::updating, &TaskRun::mark_updating, &TaskRun::run_update},
    {Stage::completed, &TaskRun::mark_completed, nullptr},
};

constexpr bool table_in_stage_order() {
  for (std::size_t i = 0; i < std::size(kStages); ++i) {
    if (static_cast<std::size_t>(kStages[i].stage) != i) return false;
  }
  return std::size(kStages) == static_cast<std::size_t>(Stage::done);
}
static_assert(table_in_stage_order(), "one row per stage, in the order of Stage");

RunStatus TaskRun::walk(Stage stage) {
  while (stage != Stage::done) {
    const StageRow& row = kStages[static_cast<std::size_t>(stage)];
    if (row.mark) {
      if (auto marked = (this->*row.mark)(); !marked) {
        // A mark refused because a pause or cancel took the task stops the run as its flag does.
        if (auto c = cancel_check(flag_); !c) return c;
        return fail(marked.error());
      }
    }
    if (!row.step) return {};
    auto next = (this->*row.step)();
    if (!next) return std::unexpected(std::move(next.error()));
    stage = *next;
  }
  return {};
}

// A task that only owes its update runs that alone.
RunResult<Stage> TaskRun::start() {
  auto first = task_context(state_, task_id_);
  if (!first) return fail(first.error());
  return first->post_install_pending ? Stage::update_owed : Stage::preparing;
}

// A moment for a pause that follows the start at once; then the entry as it
// is now, and its folders.
RunResult<Stage> TaskRun::make_folders() {
  settings_ = *services_.settings;
  std::this_thread::sleep_for(settings_.preparing_wait);
  if (auto c = cancel_check(flag_); !c) return std::unexpected(c.error());
  auto context = task_context(state_, task_id_);
  if (!context) return fail(context.error());
  install_dir_ = context->install_dir;
  download_dir_ = context->download_dir;
  policy_ = context->source_policy;
  if (auto made = create_folder(install_dir_, "创建安装目录失败"); !made) return std::unexpected(made.error());
  if (auto made = create_folder(download_dir_, "创建下载目录失败"); !made) return std::unexpected(made.error());
  return Stage::resolving;
}

// The package source; the package's files, one partial file at most.
RunResult<Stage> TaskRun::resolve_source() {
  write_log(Level::Info, "delivery.package.resolving", "正在探测下载源…");
  const auto domains = cdn_domain_list(settings_.cdn);
  write_log(Level::Info, "delivery.package.resolve.start", "开始解析安装包下载源。",
            Json{{"task_id", task_id_},
                 {"source_policy", json_or_null(policy_)},
                 {"default_package", std::string(kDefaultPackage)},
                 {"default_domain", domains.empty() ? Json(nullptr) : domains.front()},
                 {"cdn_domains", domains},
                 {"index", fmt::format("vornnet/{}_clientfile_md5.ini", kServedGameId)}});
  auto source = resolve_package_source(settings_.cdn, task_id_, policy_, flag_);
  if (!source) {
    write_log(Level::Error, "delivery.package.resolve_failed", "安装包下载源解析失败。",
              Json{{"task_id", task_id_}, {"source_policy", json_or_null(policy_)}, {"error", source.error()}});
    return fail(source.error());
  }
  source_ = std::move(*source);
  final_path_ = download_dir_ / source_->file_name;
  partial_path_ = partial_download_path(download_dir_, source_->file_name);
  if (auto merged = merge_partial_fragments(download_dir_, source_->file_name); !merged) return fail(merged.error());
  if (auto cleaned = remove_stale_package_files(download_dir_, source_->file_name); !cleaned) {
    return fail(cleaned.error());
  }
  write_log(Level::Info, "delivery.package.resolve", "已选定 Ardent 英雄安装包。",
            Json{{"task_id", task_id_},
                 {"file_name", source_->file_name},
                 {"url", source_->url},
                 {"total_bytes", json_or_null(source_->total_bytes)},
                 {"has_md5", source_->md5.has_value()},
                 {"resolution", source_->resolution},
                 {"signed", find_redir_data(source_->url)}});
  return Stage::downloading;
}

// Whether the final package on disk may be installed as it is: its size
// first, then its MD5 when the source has one.
RunResult<Stage> TaskRun::judge_cache() {
  const auto final_size = size_if_any(final_path_);
  const bool cached = final_size && (!source_->total_bytes || *final_size == *source_->total_bytes);
  const bool md5_available = usable_md5(source_->md5);
  write_log(Level::Info, "delivery.package.cache_check", "已完成安装包缓存判定。",
            Json{{"task_id", task_id_},
                 {"final_path", text(final_path_)},
                 {"temp_path", text(partial_path_)},
                 {"final_size", json_or_null(final_size)},
                 {"expected_size", json_or_null(source_->total_bytes)},
                 {"size_match", cached},
                 {"md5_available", md5_available}});
  if (!cached) return Stage::fetching;
  return md5_available ? Stage::cache_verifying : Stage::reusing;
}

RunResult<Stage> TaskRun::check_cached_md5() {
  auto actual = file_md5_certutil(final_path_);
  const bool matched = actual && md5_matches(*actual, *source_->md5);
  write_log(matched ? Level::Info : Level::Warning, "delivery.package.cache_md5", "已完成本地安装包 MD5 判定。",
            Json{{"task_id", task_id_},
                 {"path", text(final_path_)},
                 {"expected_md5", *source_->md5},
                 {"actual_md5", actual ? Json(*actual) : Json(nullptr)},
                 {"matched", matched},
                 {"error", actual ? Json(nullptr) : Json(actual.error())}});
  return matched ? Stage::reusing : Stage::fetching;
}

RunResult<Stage> TaskRun::reuse_package() {
  remove_quietly(partial_path_);
  write_log(Level::Info, "delivery.package.reuse", "检测到已下载完成且 MD5 校验通过的安装包,跳过下载直接安装。",
            Json{{"task_id", task_id_},
                 {"path", text(final_path_)},
                 {"size", json_or_null(size_if_any(final_path_))},
                 {"resolution", source_->resolution}});
  return Stage::unpacking;
}

// A fresh download into the partial file; a final package that was not
// reused goes first.
RunResult<Stage> TaskRun::fetch() {
  if (auto local = size_if_any(final_path_)) {
    write_log(Level::Warning, "delivery.package.cache_discard", "最终安装包缓存与远端大小不一致，将删除后重新下载。",
              Json{{"task_id", task_id_},
                   {"path", text(final_path_)},
                   {"local_size", *local},
                   {"expected_size", json_or_null(source_->total_bytes)}});
    remove_quietly(final_path_);
  }
  if (auto downloaded = download_package(services_, state_, task_id_, *source_, partial_path_, flag_); !downloaded) {
    return std::unexpected(std::move(downloaded.error()));
  }
  if (auto c = cancel_check(flag_); !c) return std::unexpected(c.error());
  return Stage::download_verifying;
}

// The download checked and put under the final name.
RunResult<Stage> TaskRun::settle_download() {
  if (usable_md5(source_->md5)) {
    auto actual = file_md5_certutil(partial_path_);
    if (!actual) return fail(actual.error());
    const bool matched = md5_matches(*actual, *source_->md5);
    write_log(matched ? Level::Info : Level::Error, "delivery.package.download_md5", "已完成下载临时文件 MD5 校验。",
              Json{{"task_id", task_id_},
                   {"path", text(partial_path_)},
                   {"expected_md5", *source_->md5},
                   {"actual_md5", *actual},
                   {"matched", matched}});
    if (!matched) {
      remove_quietly(partial_path_);
      return fail(fmt::format("安装包 MD5 校验失败 localFileMd5:{}, onlineMd5:{}", *actual, *source_->md5));
    }
  }
  if (auto c = cancel_check(flag_); !c) return std::unexpected(c.error());
  if (auto renamed = rename_file(partial_path_, final_path_, "落定安装包失败"); !renamed) return fail(renamed.error());
  write_log(Level::Info, "delivery.package.download_ready", "下载文件已校验并落定为最终安装包。",
            Json{{"task_id", task_id_},
                 {"path", text(final_path_)},
                 {"size", json_or_null(size_if_any(final_path_))},
                 {"expected_size", json_or_null(source_->total_bytes)},
                 {"resolution", source_->resolution}});
  return Stage::unpacking;
}

// Unpacking; a damaged package, or one that unpacks without the client or
// with programs that fail the signature check, is dropped so that the next
// attempt fetches it anew. The programs are checked where they wait, before
// anything is recorded.
RunResult<Stage> TaskRun::unpack() {
  auto markers = extract_package(services_, state_, task_id_, final_path_, install_dir_, flag_);
  if (!markers) {
    if (markers.error().kind == FailureKind::BadPackage) {
      remove_quietly(final_path_);
      return fail(markers.error().text);
    }
    return std::unexpected(markers.error());
  }
  if (auto c = cancel_check(flag_); !c) return std::unexpected(c.error());
  if (!markers->completes_game_folder()) {
    remove_quietly(final_path_);
    return fail(std::string(kNotAGameFolderText));
  }
  if (auto checked = check_unpacked_programs(*services_.probe, task_id_, install_dir_, &*markers); !checked) {
    remove_quietly(final_path_);
    return std::unexpected(checked.error());
  }
  markers_ = std::move(*markers);
  return Stage::recording;
}

// What the extraction wrote in a folder whose programs run as an account
// (its own or under one of its folders) becomes that account's, through the
// held folder, never through a link; a folder root alone can write keeps it.
static void give_to_folder_account(const fs::path& install_dir) {
  auto held = platform::hold_program_folder(install_dir);
  if (!held || !held->account) return;
  platform::give_tree_to(held->fd.get(), held->account->uid, held->account->gid);
}

// The folder recorded, with the update still owed, before its marker files
// make it look installed: a run that ends in between leaves no client that
// the record does not know of, and a start that finds the mark runs the
// update. From here on only the update is owed.
RunResult<Stage> TaskRun::record_install() {
  package_size_ = known_or_file_size(source_->total_bytes, final_path_);
  if (auto recorded = write_install_path(install_dir_, true); !recorded) return std::unexpected(recorded.error());
  invalidate_install_dir_cache();
  install_step("recorded");
  if (auto placed = markers_->place(); !placed) return std::unexpected(placed.error());
  give_to_folder_account(install_dir_);
  install_step("placed");
  file_count_ = count_installed_files(install_dir_).value_or(0);
  remove_quietly(final_path_);
  struct stat st {};
  const bool removed = ::lstat(final_path_.c_str(), &st) != 0;
  write_log(Level::Info, "delivery.package.install_result", "安装包解压完成并写入游戏路径。",
            Json{{"task_id", task_id_},
                 {"install_path", text(install_dir_)},
                 {"installed_file_count", file_count_},
                 {"package_size", json_or_null(package_size_)},
                 {"package_file_removed", removed}});
  if (auto pending = mark_post_install_pending(state_, task_id_); !pending) return fail(pending.error());
  return Stage::unpacked;
}

// Before the update: the flag, and the entry's install folder.
RunResult<Stage> TaskRun::update_due() {
  if (auto c = cancel_check(flag_); !c) return fail(c.error().text);
  auto context = task_context(state_, task_id_);
  if (!context) return fail(context.error());
  install_dir_ = context->install_dir;
  return Stage::updating;
}

// The forced game update of the installed folder, once its programs pass the
// signature check; done, the owed-update mark goes.
RunResult<Stage> TaskRun::run_update() {
  if (auto checked = check_unpacked_programs(*services_.probe, task_id_, install_dir_); !checked) {
    return fail(checked.error().text);
  }
  write_log(Level::Info, "delivery.post_install_update.start", "完整包解压完成，强制执行游戏自更新。",
            Json{{"task_id", task_id_}, {"install_path", text(install_dir_)}, {"bypass_success_cache", true}});
  auto updated = services_.forced_update(install_dir_);
  write_log(updated ? Level::Info : Level::Error, "delivery.post_install_update.result", "安装后游戏自更新结果。",
            Json{{"task_id", task_id_},
                 {"install_path", text(install_dir_)},
                 {"success", updated.has_value()},
                 {"error", updated ? Json(nullptr) : Json(updated.error())}});
  if (!updated) return fail(updated.error());
  // The update owed since the install is done: a later start need not run it again.
  if (auto cleared = clear_owed_update_mark(); !cleared) {
    write_log(Level::Warning, "delivery.post_install_update.mark", "清除安装后自更新标记失败。",
              Json{{"task_id", task_id_}, {"error", cleared.error()}});
  }
  if (auto c = cancel_check(flag_); !c) return fail(c.error().text);
  return Stage::completed;
}

}  // namespace

std::string package_version(std::string_view file_name) {
  while (file_name.ends_with(".zip")) file_name.remove_suffix(4);
  return std::string(file_name);
}


#ifdef VORNW_TESTING
void set_install_step_hook_for_testing(std::function<void(std::string_view)> hook) {
  install_step_seam.set_for_testing(std::move(hook));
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

Status run_post_install_update(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                               const CancelFlag& cancel_flag) {
  auto walked = TaskRun(services, state, task_id, cancel_flag).walk(Stage::update_owed);
  if (!walked) return fail(walked.error().text);
  return {};
}

RunStatus run_delivery_task(const DeliveryServices& services, GameDeliveryState& state, std::string_view task_id,
                            const CancelFlag& cancel_flag) {
  return TaskRun(services, state, task_id, cancel_flag).walk(Stage::start);
}

}  // namespace vornw::shell
