#pragma once
// The framework's own operations (`window|*`, `event|*`) and window events as
// the command table lists them, beside the shell's commands: the same
// permission check grants them, and the page calls them through the same
// invoke.
#include <string>
#include <vector>

#include "shell/command_set/command_set.h"

namespace vornw::shell {

struct OperationInfo {
  std::string name;
  std::vector<ArgumentInfo> arguments;  // JSON arguments only
  std::string reply;                    // "null", "bool", "WindowSize", "list<text>", "u64"
};

// Every framework operation, window operations first, then event|listen and
// event|unlisten.
const std::vector<OperationInfo>& framework_operations();

// The window events the framework sends to a window's own pages.
const std::vector<EventInfo>& framework_window_events();

}  // namespace vornw::shell
