#include "shell/telemetry/telemetry_state.h"

namespace vornw::shell {

std::shared_ptr<TelemetryState> telemetry_state_new() { return std::make_shared<TelemetryState>(); }

}  // namespace vornw::shell
