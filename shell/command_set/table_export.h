#pragma once
// The command table as JSON, for the front end's types and its fake host:
// the declared commands (mode, arguments, reply, whether a body is attached),
// every record and enumeration their arguments read, their replies write and
// the events carry, with their fields, the events, the
// framework's operations and the grants per window label and page origin.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_config.h"
#include "framework/dispatch.h"

namespace vornw::shell {

// The table for `config`'s capabilities; `bodies` tells which declared
// commands have a body. Error: "capability {} grants {}, which no declaration
// or operation knows".
Result<nlohmann::ordered_json> command_table_json(const framework::AppConfig& config,
                                                  const framework::Dispatcher& bodies);

// The declared commands that `bodies` has no body for, in declaration order.
// The export refuses a table with any: the page would call a command that is
// granted and typed but that nothing answers.
std::vector<std::string> commands_without_body(const framework::Dispatcher& bodies);

// The commands of `bodies` that no declaration names, by name. The export
// refuses a table with any: a body added with the dispatcher's own add()
// would be neither typed nor granted.
std::vector<std::string> bodies_without_declaration(const framework::Dispatcher& bodies);

}  // namespace vornw::shell
