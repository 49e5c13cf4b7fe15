#pragma once
// The partner SDK's commands: sdk_pebble_login, sdk_pebble_pay, sdk_pebble_status.
#include "framework/app.h"
#include "framework/dispatch.h"

namespace vornw::shell {

// Keeps the application as the SDK's host, once for the process (log lines
// through write_log, events through the application's sink, the settings the
// application holds); later calls change nothing.
void sdk_pebble_bind_app(const framework::App& app);

void add_sdk_pebble_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
