#pragma once
// The payloads of the events that carry no reply record of their own: the
// update check's state, the telemetry flush, the account page's registration
// and the partner SDK's callbacks. Each is written as one JSON object with its
// keys in the order declared here (which is ascending byte order, as the
// front end has always received them).
#include <cstdint>
#include <optional>
#include <string>

#include "shell/records/record.h"
#include "shell/records/runtime_records.h"

namespace vornw {

// What an update check found, or that a cancel ended the check.
enum class GameUpdateEventState { NoUpdate, UpdateAvailable, Idle };
VORNW_ENUM(GameUpdateEventState, "no_update", "update_available", "idle");

// `game_update:state_changed`: after a check {game_id, server, state,
// version}, the sources and the comparison in their value form (keys
// sorted); after a cancel {game_id, state} only.
struct GameUpdateStateChanged {
  std::string game_id;
  std::optional<GameUpdateSources> server;
  GameUpdateEventState state = GameUpdateEventState::Idle;
  std::optional<GameVersionComparison> version;
};
VORNW_RECORD(GameUpdateStateChanged, field("game_id", &R::game_id),
             field("server", &R::server).omitted().in_value_form(), field("state", &R::state),
             field("version", &R::version).omitted().in_value_form());

// `telemetry:flushed`: the end of a successful flush; `reason` is null when
// the flush named none.
struct TelemetryFlushed {
  bool accepted = true;
  std::uint32_t flushed_count = 0;
  std::uint32_t pending_count = 0;
  std::optional<std::string> reason;
};
VORNW_RECORD(TelemetryFlushed, field("accepted", &R::accepted), field("flushed_count", &R::flushed_count),
             field("pending_count", &R::pending_count), field("reason", &R::reason));

// `assist-register-pipe`: the account a registration page made, relayed to
// the main window and kept nowhere else.
struct AssistRegisterPipe {
  std::string account;
  std::string password;
};
VORNW_RECORD(AssistRegisterPipe, field("account", &R::account), field("password", &R::password));

// `pebble-sdk-login-result`: the partner SDK's login text outside an account
// change (`change` is always false).
struct PebbleSdkLoginResult {
  bool change = false;
  std::string raw;
};
VORNW_RECORD(PebbleSdkLoginResult, field("change", &R::change), field("raw", &R::raw));

// `pebble-sdk-account-changed`: {closed: false, raw, ticket} once the change
// was passed on to the game; {closed: true, raw: ""} without `ticket` when
// the change carried no text and the game was closed.
struct PebbleSdkAccountChanged {
  bool closed = false;
  std::string raw;
  std::optional<std::string> ticket;
};
VORNW_RECORD(PebbleSdkAccountChanged, field("closed", &R::closed), field("raw", &R::raw),
             field("ticket", &R::ticket).omitted());

// `pebble-sdk-pay-result`: the message the game gets after a payment.
struct PebbleSdkPayResult {
  std::int32_t code = 0;
  std::int32_t gameid = 0;
  std::string msg;
  std::int32_t result = 0;
  std::int32_t type = 1;
};
VORNW_RECORD(PebbleSdkPayResult, field("code", &R::code), field("gameid", &R::gameid), field("msg", &R::msg),
             field("result", &R::result), field("type", &R::type));

}  // namespace vornw
