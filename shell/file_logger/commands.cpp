/*
 * Connects the two diagnostics commands to the file logger: each lambda forwards to the logger
 * function of the same name and returns its Result.
 */
#include "shell/file_logger/commands.h"

#include "shell/command_set/command_set.h"
#include "shell/file_logger/file_logger.h"

namespace vornw::shell {

void add_file_logger_commands(framework::Dispatcher& d) {
  attach(d, commands::diagnostics_write_log(),
         [](const WriteDiagnosticLogRequest& request) { return diagnostics_write_log(request); });
  attach(d, commands::diagnostics_log_file_info(), []() { return diagnostics_log_file_info(); });
}

}  // namespace vornw::shell
