/*
 * Binds plain data structs to the key names their values are exchanged under. Each struct holds
 * only values, while the VORNW_RECORD table beneath it pairs a key with a member pointer and
 * decides, per field, how an empty optional is treated. Small records nest by value inside larger
 * ones, as CatalogGameDetail does with the summary, news, manifest and policies, so a nested
 * struct has to be defined above its user. The structs check and derive nothing, so whoever fills
 * one must keep related fields in agreement. A member added to a struct also needs a table entry,
 * or it has no key.
 */
#pragma once
// The catalog's game list, game detail and server list, and the replies of the
// legacy client's install folder commands. Catalog records leave a missing
// value's key out; install records write it as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/records/delivery_records.h"
#include "shell/records/record.h"

namespace vornw {

// One game of the catalog.
struct CatalogGameSummary {
  // Plain strings have no missing state: left unfilled, they stay empty text under their key. The
  // optional members below can tell "no value" apart from empty text.
  std::string game_id{};
  std::string name{};
  std::optional<std::string> subtitle{};
  std::optional<std::string> icon_url{};
  // Held as free text and not tied to installed_version, so code that changes one has to set the
  // other as well.
  std::string install_state{};
  std::optional<std::string> installed_version{};
  std::optional<std::string> manifest_version{};
  std::optional<std::string> latest_version{};
  bool recommended = false;
};
// The keys are literals separate from the member names, so renaming a member leaves the exchanged
// key alone, while editing a literal changes it for readers. With every optional empty, four of
// the nine keys remain: game_id, name, install_state and recommended.
VORNW_RECORD(CatalogGameSummary, field("game_id", &R::game_id), field("name", &R::name),
             field("subtitle", &R::subtitle).omitted(), field("icon_url", &R::icon_url).omitted(),
             field("install_state", &R::install_state), field("installed_version", &R::installed_version).omitted(),
             field("manifest_version", &R::manifest_version).omitted(),
             field("latest_version", &R::latest_version).omitted(), field("recommended", &R::recommended));

// The reply of catalog_games_list.
struct CatalogPage {
  // Not marked omitted, so a page without games still carries its key with an empty list.
  std::vector<CatalogGameSummary> items{};
  // Carried apart from items.size(), and nothing here makes the two agree.
  std::uint32_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
  std::optional<std::string> next_cursor{};
};
VORNW_RECORD(CatalogPage, field("items", &R::items), field("total", &R::total), field("page", &R::page),
             field("page_size", &R::page_size), field("next_cursor", &R::next_cursor).omitted());

// When a news entry is shown.
struct CatalogDisplayRule {
  bool once_per_session = false;
  std::optional<std::string> start_at{};
  std::optional<std::string> end_at{};
  // Has two distinct empty states: no vector leaves the key out, while a vector with no elements
  // is still a value and keeps the key.
  std::optional<std::vector<std::string>> gray_bucket{};
};
VORNW_RECORD(CatalogDisplayRule, field("once_per_session", &R::once_per_session),
             field("start_at", &R::start_at).omitted(), field("end_at", &R::end_at).omitted(),
             field("gray_bucket", &R::gray_bucket).omitted());

// A news or banner entry of a game.
struct CatalogNewsEntry {
  std::string entry_id{};
  std::string entry_type{};
  std::string title{};
  std::optional<std::string> image_url{};
  std::string target_type{};
  std::string target_value{};
  std::string placement{};
  // Unsigned, so a negative number assigned here wraps: -1 becomes 4294967295.
  std::uint32_t priority = 0;
  // An absent rule differs from a default one: the first drops the key, the second keeps a nested
  // record holding just once_per_session as false.
  std::optional<CatalogDisplayRule> display_rule{};
};
VORNW_RECORD(CatalogNewsEntry, field("entry_id", &R::entry_id), field("entry_type", &R::entry_type),
             field("title", &R::title), field("image_url", &R::image_url).omitted(),
             field("target_type", &R::target_type), field("target_value", &R::target_value),
             field("placement", &R::placement), field("priority", &R::priority),
             field("display_rule", &R::display_rule).omitted());

// The package manifest known to the catalog.
struct CatalogManifest {
  std::string manifest_id{};
  // Repeats the id that CatalogGameDetail also holds in its game member; the two are filled
  // separately and are not compared here.
  std::string game_id{};
  std::string channel{};
  std::string version{};
  // Starts as Full, so a manifest whose kind was never set reads as a full package; any other kind
  // has to be set explicitly.
  DeliveryPackageKind package_kind = DeliveryPackageKind::Full;
  // Needs 64 bits: a 5 GiB package is 5368709120 bytes, above the 32-bit limit of 4294967295.
  std::uint64_t package_size_bytes = 0;
  std::string updated_at{};
};
VORNW_RECORD(CatalogManifest, field("manifest_id", &R::manifest_id), field("game_id", &R::game_id),
             field("channel", &R::channel), field("version", &R::version), field("package_kind", &R::package_kind),
             field("package_size_bytes", &R::package_size_bytes), field("updated_at", &R::updated_at));

// The local version against the manifest's.
struct CatalogVersionState {
  std::optional<std::string> installed_version{};
  std::string manifest_version{};
  // A stored result, like needs_update below. Neither follows a later change of the two versions,
  // so set all of them together.
  std::string comparison{};
  bool needs_update = false;
};
VORNW_RECORD(CatalogVersionState, field("installed_version", &R::installed_version).omitted(),
             field("manifest_version", &R::manifest_version), field("comparison", &R::comparison),
             field("needs_update", &R::needs_update));

// The switches are independent and start false; no combination is ruled out here, such as
// force_update without auto_download. A default strategy still writes all its keys, unlike an
// absent update_strategy in CatalogGameDetail.
struct CatalogUpdateStrategy {
  std::string channel{};
  bool allow_delta = false;
  bool force_update = false;
  bool auto_download = false;
  bool fallback_to_full_package = false;
};
VORNW_RECORD(CatalogUpdateStrategy, field("channel", &R::channel), field("allow_delta", &R::allow_delta),
             field("force_update", &R::force_update), field("auto_download", &R::auto_download),
             field("fallback_to_full_package", &R::fallback_to_full_package));

// Carries the default server as a bare id with no server list beside it, so a reader has to match
// it against CatalogServer::server_id and handle an id that is not found.
struct CatalogServerPolicy {
  bool selection_required = false;
  bool allow_last_server_auto_pick = false;
  std::optional<std::string> default_server_id{};
};
VORNW_RECORD(CatalogServerPolicy, field("selection_required", &R::selection_required),
             field("allow_last_server_auto_pick", &R::allow_last_server_auto_pick),
             field("default_server_id", &R::default_server_id).omitted());

// Both members are omitted when empty, so a default policy is a record without keys, which still
// differs from an absent launch_policy.
struct CatalogLaunchPolicy {
  std::optional<std::string> launch_mode{};
  std::optional<std::string> runtime_channel{};
};
VORNW_RECORD(CatalogLaunchPolicy, field("launch_mode", &R::launch_mode).omitted(),
             field("runtime_channel", &R::runtime_channel).omitted());

// The reply of catalog_games_detail.
struct CatalogGameDetail {
  // The one member that is not optional: a detail with nothing else known consists of this key
  // alone.
  CatalogGameSummary game{};
  std::optional<std::string> description{};
  std::optional<std::vector<CatalogNewsEntry>> news_entries{};
  std::optional<DeliveryTask> download_state{};
  std::optional<CatalogManifest> manifest{};
  std::optional<CatalogVersionState> version_state{};
  std::optional<CatalogUpdateStrategy> update_strategy{};
  std::optional<CatalogServerPolicy> server_policy{};
  std::optional<CatalogLaunchPolicy> launch_policy{};
};
VORNW_RECORD(CatalogGameDetail, field("game", &R::game), field("description", &R::description).omitted(),
             field("news_entries", &R::news_entries).omitted(),
             field("download_state", &R::download_state).omitted(), field("manifest", &R::manifest).omitted(),
             field("version_state", &R::version_state).omitted(),
             field("update_strategy", &R::update_strategy).omitted(),
             field("server_policy", &R::server_policy).omitted(),
             field("launch_policy", &R::launch_policy).omitted());

// One server of the game's server list.
struct CatalogServer {
  std::string server_id{};
  std::string server_name{};
  std::optional<std::string> region_code{};
  // Optional so that 0 stays usable as a real value, distinct from "not known"; the same holds for
  // server_index and delay_ms.
  std::optional<std::uint32_t> server_type{};
  std::optional<std::string> exec_ext{};
  std::optional<std::uint32_t> server_index{};
  std::optional<std::string> server_guid{};
  std::optional<std::string> host{};
  // Kept as text, so code that needs a number must parse it and check the range itself.
  std::optional<std::string> port{};
  std::optional<std::string> ping_host{};
  std::optional<std::uint32_t> delay_ms{};
  bool recommended = false;
};
VORNW_RECORD(CatalogServer, field("server_id", &R::server_id), field("server_name", &R::server_name),
             field("region_code", &R::region_code).omitted(), field("server_type", &R::server_type).omitted(),
             field("exec_ext", &R::exec_ext).omitted(), field("server_index", &R::server_index).omitted(),
             field("server_guid", &R::server_guid).omitted(), field("host", &R::host).omitted(),
             field("port", &R::port).omitted(), field("ping_host", &R::ping_host).omitted(),
             field("delay_ms", &R::delay_ms).omitted(), field("recommended", &R::recommended));

// The reply of catalog_servers_select.
struct CatalogServerSelection {
  std::string game_id{};
  // A whole server record held by value rather than an id, so the reply can be read without
  // looking the server up again.
  CatalogServer server{};
  std::string selected_at{};
};
VORNW_RECORD(CatalogServerSelection, field("game_id", &R::game_id), field("server", &R::server),
             field("selected_at", &R::selected_at));

// The reply of legacy_install_get.
struct LegacyInstallGetResult {
  std::string game_id{};
  // Not marked omitted in the table, so an empty path appears as null under its key. Adding the
  // mark would remove the key and break readers that expect it.
  std::optional<std::string> install_path{};
  bool available = false;
  bool persisted = false;
  // The folders a clear-and-redownload would delete now (the recorded folder's
  // game folders), for the page's questions.
  std::vector<std::string> redownload_delete_folders{};
};
VORNW_RECORD(LegacyInstallGetResult, field("game_id", &R::game_id), field("install_path", &R::install_path),
             field("available", &R::available), field("persisted", &R::persisted),
             field("redownload_delete_folders", &R::redownload_delete_folders));

// The reply of legacy_install_set.
struct LegacyInstallSetResult {
  std::string game_id{};
  // Plain text here, unlike in LegacyInstallGetResult, so an unset path is empty text and not
  // null.
  std::string install_path{};
  bool applied = false;
};
VORNW_RECORD(LegacyInstallSetResult, field("game_id", &R::game_id), field("install_path", &R::install_path),
             field("applied", &R::applied));

// One inspected install folder.
struct LegacyInstallCandidate {
  std::string path{};
  std::string source{};
  // Each check result starts false, so a check that was not run looks the same as one that failed.
  bool has_client_exe = false;
  bool has_launcher_exe = false;
  bool has_server_list_ini = false;
  // Separate from signature_publisher_matched: neither flag is derived from the other, so a reader
  // that cares about the publisher has to test both.
  bool signature_valid = false;
  std::optional<std::string> signature_status{};
  std::optional<std::string> signature_error{};
  bool signature_cache_hit = false;
  std::optional<std::string> signature_subject{};
  bool signature_publisher_matched = false;
  std::optional<std::string> client_signature_date{};
  // Stored rather than computed from the flags above; a change to what counts as available belongs
  // where the candidate is filled.
  bool available = false;
};
VORNW_RECORD(LegacyInstallCandidate, field("path", &R::path), field("source", &R::source),
             field("has_client_exe", &R::has_client_exe), field("has_launcher_exe", &R::has_launcher_exe),
             field("has_server_list_ini", &R::has_server_list_ini), field("signature_valid", &R::signature_valid),
             field("signature_status", &R::signature_status), field("signature_error", &R::signature_error),
             field("signature_cache_hit", &R::signature_cache_hit),
             field("signature_subject", &R::signature_subject),
             field("signature_publisher_matched", &R::signature_publisher_matched),
             field("client_signature_date", &R::client_signature_date), field("available", &R::available));

// The reply of legacy_install_scan.
struct LegacyInstallScanResult {
  std::string game_id{};
  // A path, not an index into candidates, and nothing here guarantees that it matches one of them.
  // It can be null while candidates has entries.
  std::optional<std::string> selected_install_path{};
  std::vector<LegacyInstallCandidate> candidates{};
};
VORNW_RECORD(LegacyInstallScanResult, field("game_id", &R::game_id),
             field("selected_install_path", &R::selected_install_path), field("candidates", &R::candidates));

// The reply of legacy_pick_install_directory (null when the picker was closed).
struct LegacyPickDirectoryResult {
  // The null sits inside the reply record, so readers test this key and not the reply itself.
  // Empty text would count as a picked path.
  std::optional<std::string> selected_path{};
};
VORNW_RECORD(LegacyPickDirectoryResult, field("selected_path", &R::selected_path));

// The reply of legacy_clear_and_redownload.
struct LegacyClearAndRedownloadResult {
  bool cleared = false;
  std::optional<std::string> install_path{};
  std::optional<std::string> deleted_folder{};
};
VORNW_RECORD(LegacyClearAndRedownloadResult, field("cleared", &R::cleared),
             field("install_path", &R::install_path), field("deleted_folder", &R::deleted_folder));

// The reply of legacy_launcher_open_or_restore; `status` is one of the texts below.
struct LegacyRestoreStatus {
  // Static constants take no space in a record and are absent from the table, so only status is
  // exchanged. Assigning one to status works directly, but initializing a std::string from one
  // needs an explicit conversion such as std::string{kLaunched}.
  static constexpr std::string_view kLaunched = "launched";
  static constexpr std::string_view kRestoreStarted = "restore_started";
  static constexpr std::string_view kRestoreInProgress = "restore_in_progress";
  std::string status{};
  std::string launcher_path{};
  std::optional<std::string> installer_path{};
  std::string install_root{};
};
VORNW_RECORD(LegacyRestoreStatus, field("status", &R::status), field("launcher_path", &R::launcher_path),
             field("installer_path", &R::installer_path), field("install_root", &R::install_root));

// The payload of the event vornw:legacy-launcher-restore; `status` is one of the texts below.
struct LegacyRestoreProgress {
  // Shares no text with the constants of LegacyRestoreStatus, so comparing a status with the other
  // struct's set never matches.
  static constexpr std::string_view kDownloading = "downloading";
  static constexpr std::string_view kInstalling = "installing";
  static constexpr std::string_view kSuccess = "success";
  static constexpr std::string_view kFailed = "failed";
  std::string status{};
  std::string message{};
  // Set separately from the byte counts. When deriving it from them, convert to double first: 50 /
  // 200 is 0 in integers but 0.25 in doubles.
  double progress_rate = 0;
  std::optional<std::uint64_t> downloaded_bytes{};
  // Can be null independently of downloaded_bytes, so test it for null and for zero before
  // dividing by it.
  std::optional<std::uint64_t> total_bytes{};
  std::optional<std::string> launcher_path{};
  std::optional<std::string> installer_path{};
};
VORNW_RECORD(LegacyRestoreProgress, field("status", &R::status), field("message", &R::message),
             field("progress_rate", &R::progress_rate), field("downloaded_bytes", &R::downloaded_bytes),
             field("total_bytes", &R::total_bytes), field("launcher_path", &R::launcher_path),
             field("installer_path", &R::installer_path));

}  // namespace vornw
