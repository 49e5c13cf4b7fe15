#pragma once
// The telemetry commands of the shell's command table.
#include "framework/dispatch.h"

namespace vornw::shell {

// Adds telemetry_init, telemetry_login, telemetry_track,
// telemetry_set_super_properties, telemetry_set_account_properties and
// telemetry_flush. Their arguments are read on the main thread; the bodies run
// one at a time, in arrival order, on one telemetry worker, which answers the
// calls, so a slow or unreachable service never holds up the windows. At exit
// the post under way is ended, the commands still queued keep their reports in
// data.db unsent, and the exit waits for them at most VORNW_TELEMETRY_EXIT_WAIT_MS.
void add_telemetry_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
