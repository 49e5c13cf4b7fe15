#include "shell/source_config/commands.h"

#include "shell/command_set/command_set.h"
#include "shell/source_config/source_config.h"

namespace vornw {

VORNW_RECORD(shell::SourceConfig, field("exists", &R::exists), field("path", &R::path),
             field("inner_source", &R::inner_source), field("ct", &R::ct), field("co", &R::co),
             field("source_type", &R::source_type), field("app_key", &R::app_key),
             field("union_id", &R::union_id), field("login_type", &R::login_type),
             field("param_format", &R::param_format), field("custom_url", &R::custom_url),
             field("custom_main_url", &R::custom_main_url), field("source_name", &R::source_name),
             field("netbar", &R::netbar));

}  // namespace vornw

namespace vornw::shell {

void add_source_config_commands(framework::Dispatcher& d) {
  attach(d, commands::source_config_get(), [](const framework::App&) { return read_source_config(); });
}

}  // namespace vornw::shell
