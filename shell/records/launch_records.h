#pragma once
// The launch request of runtime_launch_game and its two nested records, and
// the game client's arguments that the launch builds from the legacy context.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/records/record.h"

namespace vornw {

// What the older game client needs on its command line.
struct LegacyLaunchContext {
  std::optional<std::uint32_t> server_index{};
  std::optional<std::string> server_guid{};
  std::optional<std::string> server_name{};
  std::optional<std::uint32_t> server_type{};
  std::optional<std::string> exec_ext{};
  std::optional<std::string> host{};
  std::optional<std::string> port{};
  std::optional<std::string> param_format{};
  std::optional<std::string> token{};
  std::optional<std::string> netbar{};
  std::optional<std::string> source_type{};
};
VORNW_RECORD(LegacyLaunchContext, field("server_index", &R::server_index), field("server_guid", &R::server_guid),
             field("server_name", &R::server_name), field("server_type", &R::server_type),
             field("exec_ext", &R::exec_ext), field("host", &R::host), field("port", &R::port),
             field("param_format", &R::param_format), field("token", &R::token), field("netbar", &R::netbar),
             field("source_type", &R::source_type));

// Where on the page a launch was started.
struct LaunchTrackContext {
  std::optional<std::string> entry_from{};
  std::optional<std::string> campaign_id{};
  std::optional<std::string> scene{};
  std::optional<std::string> stage_game_id{};
  std::optional<std::string> game_name{};
  std::optional<std::string> server_id{};
  std::optional<std::string> server_name{};
};
VORNW_RECORD(LaunchTrackContext, field("entry_from", &R::entry_from), field("campaign_id", &R::campaign_id),
             field("scene", &R::scene), field("stage_game_id", &R::stage_game_id),
             field("game_name", &R::game_name), field("server_id", &R::server_id),
             field("server_name", &R::server_name));

// The argument `request` of runtime_launch_game.
struct LaunchGameRequest {
  std::string game_id{};
  std::optional<std::string> server_id{};
  std::string account_id{};
  std::optional<std::string> launch_mode{};
  std::optional<LegacyLaunchContext> legacy{};
  std::optional<LaunchTrackContext> track_context{};
};
VORNW_RECORD(LaunchGameRequest, field("game_id", &R::game_id), field("server_id", &R::server_id),
             field("account_id", &R::account_id), field("launch_mode", &R::launch_mode),
             field("legacy", &R::legacy), field("track_context", &R::track_context));

// The game client's arguments from the context, in order: none without a
// context, a token or a server index; the VornLogin form (token, "PARAM3=" guid,
// "NETBAR=" netbar); otherwise the filled parameter template split at Unicode
// white space, "LauncherShellExecuteGame" first (always for source type
// "Pebble", else unless the template already begins with it), then
// "EXECBY=VORNNET" (unless host is "VornLogin" or "36"), "NETBAR=" netbar and
// "WORLDGUID=" guid. The template takes host, token and server index, or for
// host "36" host, token, port and server guid, where the port is
// `partner_port` (the partner SDK's local port) for source type "Pebble" when
// it is given and not 0, else the context's port ("0" without one).
// Placeholders are taken from the template only: a value holding "%s" is
// never filled in itself.
std::vector<std::string> legacy_launch_arguments(const std::optional<LegacyLaunchContext>& context,
                                                 std::optional<std::uint16_t> partner_port);

// The context as the launch logs it: an object with source_type, server_guid,
// server_index, server_name, host, port, exec_ext and has_token (the token is
// never shown), or null without a context.
nlohmann::json legacy_launch_context_summary(const std::optional<LegacyLaunchContext>& context);

// Each value in turn takes the place of the next "%s" of the template; values
// left over are dropped, placeholders left over stay as they are.
std::string fill_param_format(std::string_view format, const std::vector<std::string>& values);

// Appends the words of the text: what lies between runs of Unicode white space.
void collect_owned_words(std::vector<std::string>& list, std::string_view text);

// What the launch command hands to its launch thread (besides the
// application handle and the runtime state): a copy of the request, the game
// folder, the client executable and whether the version check is skipped.
struct LaunchJob {
  LaunchGameRequest request{};
  std::filesystem::path install_dir{};
  std::filesystem::path client_exe{};
  bool skip_update_check = false;
};

}  // namespace vornw
