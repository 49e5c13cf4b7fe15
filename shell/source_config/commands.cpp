/*
 * Binds source_config_get to a handler without arguments that passes on what read_source_config
 * returns.
 */
#include "shell/source_config/commands.h"

#include "shell/command_set/command_set.h"
#include "shell/source_config/source_config.h"

namespace vornw::shell {

void add_source_config_commands(framework::Dispatcher& d) {
  attach(d, commands::source_config_get(), []() { return read_source_config(); });
}

}  // namespace vornw::shell
