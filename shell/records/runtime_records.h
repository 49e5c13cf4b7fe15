/*
 * Pairs plain structs with field lists that drive their JSON form. write_json follows the order of
 * a list and descends into nested records, so a state travels inside LaunchGameResult, and
 * versions, sources and an optional manifest inside GameUpdateCheckResult. to_json_value sorts the
 * keys instead. A field marked omitted loses its key when its optional is empty; a plain field is
 * written even at its default. A member needs an entry in its list to be written, and its place
 * there decides where it appears in the written form.
 */
#pragma once
// The game client's runtime state and the outcome of a game update check.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/records/delivery_records.h"
#include "shell/records/record.h"

namespace vornw {

enum class RuntimeUpdatePhase { Downloading, Installing, Finalizing, Completed };
// The texts match the enumerators by position, so Finalizing, the third, is written as finalizing.
// A new phase has to go into both lists at the same place.
VORNW_ENUM(RuntimeUpdatePhase, "downloading", "installing", "finalizing", "completed");

enum class GamePackageKind { Full, Delta, Repair };
VORNW_ENUM(GamePackageKind, "full", "delta", "repair");

enum class GamePackageChannel { Stable, Gray, Beta };
VORNW_ENUM(GamePackageChannel, "stable", "gray", "beta");

enum class GameUpdateCheckSource { Auto, Telecom, Netcom };
VORNW_ENUM(GameUpdateCheckSource, "auto", "telecom", "netcom");

// The runtime state of one game's client; a missing value leaves its key out.
struct RuntimeProcessState {
  std::string game_id{};
  std::string status{};
  std::optional<std::string> server_id{};
  std::optional<std::string> launch_mode{};
  std::optional<std::string> runtime_channel{};
  std::optional<std::uint32_t> pid{};
  std::optional<std::string> started_at{};
  std::optional<std::string> last_heartbeat_at{};
  // An engaged rate that is NaN is written as null; an empty one leaves no key.
  std::optional<double> update_progress_rate{};
  std::optional<std::uint64_t> update_position{};
  std::optional<std::uint64_t> update_total{};
  std::optional<RuntimeUpdatePhase> update_phase{};
  std::optional<std::string> update_message{};
  std::optional<std::uint64_t> update_remaining_seconds{};
  std::optional<std::uint64_t> update_speed_bytes_per_sec{};
  std::optional<std::int32_t> tandem_state{};
  // Three states: empty leaves the key out, while false and true are both written.
  std::optional<bool> tandem_ready{};
  std::optional<double> tandem_progress_rate{};
  std::optional<std::uint64_t> tandem_progress_position{};
  std::optional<std::uint64_t> tandem_progress_total{};
  std::optional<std::uint64_t> tandem_remaining_seconds{};
  std::optional<std::uint64_t> tandem_speed_bytes_per_sec{};
  std::optional<std::string> tandem_message{};
  // Signed, so a code such as -1 is written as it is.
  std::optional<std::int32_t> exit_code{};
  std::optional<ErrorDetail> error{};
};
// Written key order is the order here: process fields, update fields, tandem fields, exit code,
// error. omitted() is what turns an empty optional into a missing key; without it the key would
// stay with null, as dll_path does in SdkPebbleStatus.
VORNW_RECORD(RuntimeProcessState, field("game_id", &R::game_id), field("status", &R::status),
             field("server_id", &R::server_id).omitted(), field("launch_mode", &R::launch_mode).omitted(),
             field("runtime_channel", &R::runtime_channel).omitted(), field("pid", &R::pid).omitted(),
             field("started_at", &R::started_at).omitted(),
             field("last_heartbeat_at", &R::last_heartbeat_at).omitted(),
             field("update_progress_rate", &R::update_progress_rate).omitted(),
             field("update_position", &R::update_position).omitted(),
             field("update_total", &R::update_total).omitted(), field("update_phase", &R::update_phase).omitted(),
             field("update_message", &R::update_message).omitted(),
             field("update_remaining_seconds", &R::update_remaining_seconds).omitted(),
             field("update_speed_bytes_per_sec", &R::update_speed_bytes_per_sec).omitted(),
             field("tandem_state", &R::tandem_state).omitted(), field("tandem_ready", &R::tandem_ready).omitted(),
             field("tandem_progress_rate", &R::tandem_progress_rate).omitted(),
             field("tandem_progress_position", &R::tandem_progress_position).omitted(),
             field("tandem_progress_total", &R::tandem_progress_total).omitted(),
             field("tandem_remaining_seconds", &R::tandem_remaining_seconds).omitted(),
             field("tandem_speed_bytes_per_sec", &R::tandem_speed_bytes_per_sec).omitted(),
             field("tandem_message", &R::tandem_message).omitted(), field("exit_code", &R::exit_code).omitted(),
             field("error", &R::error).omitted());

// The reply of runtime_launch_game and runtime_prepare_update.
struct LaunchGameResult {
  bool accepted = false;
  RuntimeProcessState process{};
};
VORNW_RECORD(LaunchGameResult, field("accepted", &R::accepted), field("process", &R::process));

// The two versions an update check compared.
struct GameVersionComparison {
  // This record gets filled by position, as in 1.0.0, 10, 1.0.1, 11, true, so member order counts:
  // swapping the two strings or the two numbers would still compile and exchange local and server
  // values.
  std::string local_version{};
  std::int32_t local_inner_version = 0;
  std::string server_version{};
  std::int32_t server_inner_version = 0;
  bool needs_update = false;
};
VORNW_RECORD(GameVersionComparison, field("local_version", &R::local_version),
             field("local_inner_version", &R::local_inner_version), field("server_version", &R::server_version),
             field("server_inner_version", &R::server_inner_version), field("needs_update", &R::needs_update));

// The update sources of a check.
struct GameUpdateSources {
  std::string telecom_url{};
  std::string netcom_url{};
  std::string fallback_url{};
  // Stays Auto, written as auto, unless a source is set.
  GameUpdateCheckSource active_source = GameUpdateCheckSource::Auto;
};
// This order holds for the written form; the update event, which carries the sources in value
// form, lists active_source first.
VORNW_RECORD(GameUpdateSources, field("telecom_url", &R::telecom_url), field("netcom_url", &R::netcom_url),
             field("fallback_url", &R::fallback_url), field("active_source", &R::active_source));

// One file of a downloadable package.
struct GamePackageFile {
  std::string file_name{};
  std::string relative_path{};
  std::string md5{};
  std::uint64_t size_bytes = 0;
  bool need_unzip = false;
  // Empty leaves the key out, even when need_unzip is true.
  std::optional<std::string> unzip_path{};
};
VORNW_RECORD(GamePackageFile, field("file_name", &R::file_name), field("relative_path", &R::relative_path),
             field("md5", &R::md5), field("size_bytes", &R::size_bytes), field("need_unzip", &R::need_unzip),
             field("unzip_path", &R::unzip_path).omitted());

// A downloadable package.
struct GamePackageManifest {
  std::string package_id{};
  std::string game_id{};
  std::string version{};
  // Channel and kind default to their first enumerators, so an untouched package is written as
  // stable and full.
  GamePackageChannel channel = GamePackageChannel::Stable;
  GamePackageKind kind = GamePackageKind::Full;
  std::uint64_t download_size_bytes = 0;
  std::string download_url{};
  std::string sha256{};
  bool mandatory = false;
  // Not optional: with no files or notes the keys stay, each with an empty list.
  std::vector<GamePackageFile> files{};
  std::vector<std::string> release_notes{};
  std::string published_at{};
};
VORNW_RECORD(GamePackageManifest, field("package_id", &R::package_id), field("game_id", &R::game_id),
             field("version", &R::version), field("channel", &R::channel), field("kind", &R::kind),
             field("download_size_bytes", &R::download_size_bytes), field("download_url", &R::download_url),
             field("sha256", &R::sha256), field("mandatory", &R::mandatory), field("files", &R::files),
             field("release_notes", &R::release_notes), field("published_at", &R::published_at));

// The reply of game_update_check.
struct GameUpdateCheckResult {
  std::string game_id{};
  GameVersionComparison version{};
  GameUpdateSources server{};
  bool update_available = false;
  // When empty, the reply goes from update_available straight to reason. The record does not tie
  // the manifest to the flag above, so whoever fills it has to keep the two consistent.
  std::optional<GamePackageManifest> manifest{};
  std::string reason{};
  std::string checked_at{};
};
VORNW_RECORD(GameUpdateCheckResult, field("game_id", &R::game_id), field("version", &R::version),
             field("server", &R::server), field("update_available", &R::update_available),
             field("manifest", &R::manifest).omitted(), field("reason", &R::reason),
             field("checked_at", &R::checked_at));

}  // namespace vornw
