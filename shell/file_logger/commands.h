#pragma once
// Adds diagnostics_write_log and diagnostics_log_file_info to the dispatcher.
#include "framework/dispatch.h"

namespace vornw::shell {

void add_file_logger_commands(framework::Dispatcher& d);

}  // namespace vornw::shell
