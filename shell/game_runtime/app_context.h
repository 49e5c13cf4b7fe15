#pragma once
// The game runtime's context and timings as the application holds them, for
// glue that has the application in hand (the module's commands, the launch).
#include <memory>

#include "framework/settings.h"
#include "shell/command_set/app_event_sink.h"
#include "shell/game_runtime/runtime_context.h"
#include "shell/signature_probe/app_settings.h"

namespace vornw::shell {

// The timings registered with the application (the system's values when it
// registered none).
inline RuntimeTimings runtime_timings(const framework::App& app) {
  return *framework::settings_of<RuntimeTimings>(app);
}

// Events through the application's windows, its timings and probe settings.
inline RuntimeContext runtime_context(const framework::App& app) {
  return RuntimeContext{std::make_shared<AppEventSink>(app), runtime_timings(app), signature_probe_settings(app)};
}

}  // namespace vornw::shell
