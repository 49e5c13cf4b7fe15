#pragma once
// The application's EventSink: an event goes to the windows its declaration
// names, as the record writer's JSON text.
#include <string>
#include <string_view>

#include "framework/application.h"
#include "shell/command_set/events.h"

namespace vornw::shell {

class AppEventSink final : public EventSink {
 public:
  explicit AppEventSink(framework::App app) : app_(std::move(app)) {}
  Status send(std::string_view event, EventTarget target, std::string json_text) override;

 private:
  framework::App app_;
};

// Sends the declared event through the application, for glue that holds the
// application itself.
template <class Payload>
Status emit(const framework::App& app, const EventDeclaration<Payload>& event,
            const std::type_identity_t<Payload>& payload) {
  AppEventSink sink(app);
  return emit(sink, event, payload);
}
inline Status emit(const framework::App& app, const EventDeclaration<void>& event) {
  AppEventSink sink(app);
  return emit(sink, event);
}

}  // namespace vornw::shell
