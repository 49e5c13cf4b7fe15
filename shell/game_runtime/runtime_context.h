#pragma once
// What the game runtime's logic works with besides its state: where its
// events go, its time limits and the publisher check's settings. The module's
// commands (and the launch, which holds the application) make it from the
// application; a test makes it from a recording sink and shrunk timings.
#include <memory>

#include "shell/command_set/events.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/signature_probe/signature_check.h"

namespace vornw::shell {

struct RuntimeContext {
  // Shared, since a background update outlives the command that started it.
  std::shared_ptr<EventSink> events;
  RuntimeTimings timings;
  SignatureProbeSettings probe;
};

}  // namespace vornw::shell
