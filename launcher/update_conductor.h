#pragma once
// The steps of the update flow that the dialog and the headless run take
// alike: each message that only starts the engine's next step.
#include "launcher/message_window.h"
#include "launcher/update_engine.h"

namespace vornw::launcher {

// Starts the step that follows `message` (or sends the next message on the
// window); false for a message that is not one of these steps.
bool ConductUpdateStep(UpdateEngine& engine, CMessageWindow& window, unsigned message);

}  // namespace vornw::launcher
