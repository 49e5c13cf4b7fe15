#pragma once
// The framework's own operations, which pages call like commands: event
// listening ("event|listen", "event|unlisten") and the window operations
// ("window|show", …), each acting on the calling window unless a `label`
// names another. They take their arguments with the same readers and texts as
// every command and pass the same permission check.
#include <string_view>
#include <vector>

#include "framework/dispatcher.h"

namespace vornw::framework {

// The event-listening operations' names.
inline constexpr std::string_view kEventListen = "event|listen";
inline constexpr std::string_view kEventUnlisten = "event|unlisten";

// The table of the framework's operations.
const Dispatcher& framework_dispatcher();

// Every operation with its mode and JSON arguments, for the exported command
// table: for example {"window|set_size", plain, [{"label", "string", false},
// {"width", "number", true}, {"height", "number", true}]}.
std::vector<CommandSpec> framework_operations();

// True for the name of one of the framework's operations.
bool is_framework_operation(std::string_view name);

}  // namespace vornw::framework
