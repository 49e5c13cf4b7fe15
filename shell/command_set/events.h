#pragma once
// The events the shell sends: each declared once here with its name, its
// payload type and the windows it goes to, and sent through that declaration
// with emit(). Module logic sends through an EventSink, so it needs no window
// framework; a module's commands.cpp hands it the application's sink
// (shell/command_set/app_event_sink.h), and a test hands it a recording one.
//
//   emit(sink, events::delivery_task_progress, task);   // task: DeliveryTask
//
// A payload of another type than the declaration's does not compile, and the
// command table's export lists every declaration with its payload's records,
// so a renamed event or field fails the front end's type check too.
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/records/catalog_records.h"
#include "shell/records/delivery_records.h"
#include "shell/records/event_records.h"
#include "shell/records/record.h"
#include "shell/records/reply_records.h"
#include "shell/records/runtime_records.h"

namespace vornw::shell {

// Which windows an event goes to: the main window only, the main window or
// (while it is gone) every window, or every window.
enum class EventTarget { main, main_else_all, all };

// The target as the command table's export names it.
constexpr std::string_view event_target_name(EventTarget target) {
  switch (target) {
    case EventTarget::main: return "main";
    case EventTarget::main_else_all: return "main, else all";
    case EventTarget::all: return "all";
  }
  return "all";
}

// An event the shell sends: its name, its payload type (void for none) and
// its target.
template <class Payload>
struct EventDeclaration {
  using payload_type = Payload;
  std::string_view name;
  EventTarget target;
};

template <class Payload>
constexpr EventDeclaration<Payload> declare_event(std::string_view name, EventTarget target) {
  return {name, target};
}

// Where events go. send() takes the payload as JSON text; it fails with the
// framework's text when no window took the event.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status send(std::string_view event, EventTarget target, std::string json_text) = 0;
};

// Sends `payload` as the declared event to the declared windows.
template <class Payload>
Status emit(EventSink& sink, const EventDeclaration<Payload>& event, const std::type_identity_t<Payload>& payload) {
  return sink.send(event.name, event.target, write_json(payload));
}

// Sends an event that carries no payload (null).
inline Status emit(EventSink& sink, const EventDeclaration<void>& event) {
  return sink.send(event.name, event.target, "null");
}

namespace events {

inline constexpr auto delivery_task_progress =
    declare_event<DeliveryTask>("delivery:task_progress", EventTarget::main_else_all);
inline constexpr auto delivery_task_state_changed =
    declare_event<DeliveryTask>("delivery:task_state_changed", EventTarget::main_else_all);
inline constexpr auto delivery_task_failed =
    declare_event<DeliveryTask>("delivery:task_failed", EventTarget::main_else_all);
inline constexpr auto runtime_process_state_changed =
    declare_event<RuntimeProcessState>("runtime:process_state_changed", EventTarget::main_else_all);
inline constexpr auto game_update_state_changed =
    declare_event<GameUpdateStateChanged>("game_update:state_changed", EventTarget::all);
inline constexpr auto telemetry_flushed = declare_event<TelemetryFlushed>("telemetry:flushed", EventTarget::all);
inline constexpr auto tray_quit_requested = declare_event<void>("vornw:tray-quit-requested", EventTarget::main);
inline constexpr auto legacy_launcher_restore =
    declare_event<LegacyRestoreProgress>("vornw:legacy-launcher-restore", EventTarget::all);
inline constexpr auto sns_login_pipe_event = declare_event<std::string>("sns-login-pipe", EventTarget::main_else_all);
inline constexpr auto sns_login_msg_event = declare_event<std::string>("sns-login-msg", EventTarget::main_else_all);
inline constexpr auto assist_register_pipe_event =
    declare_event<AssistRegisterPipe>("assist-register-pipe", EventTarget::main_else_all);
inline constexpr auto pebble_sdk_login_result = declare_event<PebbleSdkLoginResult>("pebble-sdk-login-result", EventTarget::all);
inline constexpr auto pebble_sdk_status = declare_event<SdkPebbleStatus>("pebble-sdk-status", EventTarget::all);
inline constexpr auto pebble_sdk_account_changed =
    declare_event<PebbleSdkAccountChanged>("pebble-sdk-account-changed", EventTarget::all);
inline constexpr auto pebble_sdk_pay_result = declare_event<PebbleSdkPayResult>("pebble-sdk-pay-result", EventTarget::all);

}  // namespace events
}  // namespace vornw::shell
