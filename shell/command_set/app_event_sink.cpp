/*
 * Maps an event's declared target to the application's emit call and hands on the JSON text and
 * the resulting status.
 */
#include "shell/command_set/app_event_sink.h"

namespace vornw::shell {

Status AppEventSink::send(std::string_view event, EventTarget target, std::string json_text) {
  framework::JsonText text{std::move(json_text)};
  switch (target) {
    case EventTarget::main: return app_.emit_to("main", event, text);
    case EventTarget::main_else_all: return app_.emit_to_or_all("main", event, text);
    case EventTarget::all: return app_.emit_all(event, text);
  }
  // Reached for a value outside the enumerators, which is sent to all windows.
  return app_.emit_all(event, text);
}

}  // namespace vornw::shell
