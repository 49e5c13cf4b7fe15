// Events sent through their declarations, checked at compile time. Without a
// case macro every payload is the declared one and the file compiles; each
// EVENT_MISMATCH_<case> sends one event that differs from its declaration
// (another record, a free JSON value, a name no declaration has), and must
// fail to compile at that line.
#include <string>

#include <nlohmann/json.hpp>

#include "shell/command_set/events.h"

namespace vornw::shell {

void matching_events(EventSink& sink) {
  (void)emit(sink, events::telemetry_flushed, TelemetryFlushed{true, 1, 0, std::nullopt});
  (void)emit(sink, events::game_update_state_changed,
             GameUpdateStateChanged{"82", std::nullopt, GameUpdateEventState::Idle, std::nullopt});
  (void)emit(sink, events::pebble_sdk_account_changed, PebbleSdkAccountChanged{true, "", std::nullopt});
  (void)emit(sink, events::sns_login_msg_event, std::string("m"));
  (void)emit(sink, events::tray_quit_requested);
}

#ifdef EVENT_MISMATCH_other_record
// The reply of the flush command is not the flush event's payload.
void other_record(EventSink& sink) {
  (void)emit(sink, events::telemetry_flushed, TelemetryFlushResult{true, 1, 0});
}
#endif

#ifdef EVENT_MISMATCH_free_json
// A payload built key by key says nothing of its fields.
void free_json(EventSink& sink) {
  (void)emit(sink, events::game_update_state_changed, nlohmann::json{{"game_id", "82"}, {"state", "idle"}});
}
#endif

#ifdef EVENT_MISMATCH_renamed_event
// An event no declaration names.
void renamed_event(EventSink& sink) {
  (void)emit(sink, events::telemetry_flush_done, TelemetryFlushed{});
}
#endif

#ifdef EVENT_MISMATCH_renamed_field
// A payload field the record does not have.
void renamed_field(EventSink& sink) {
  TelemetryFlushed flushed;
  flushed.flushed = 1;
  (void)emit(sink, events::telemetry_flushed, flushed);
}
#endif

#ifdef EVENT_MISMATCH_payload_for_none
// The tray's quit request carries nothing.
void payload_for_none(EventSink& sink) {
  (void)emit(sink, events::tray_quit_requested, std::string("quit"));
}
#endif

}  // namespace vornw::shell
