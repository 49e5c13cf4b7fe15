#include "shell/command_set/framework_operations.h"

#include <map>

#include "framework/app_config.h"
#include "framework/framework_ops.h"

namespace vornw::shell {

namespace {

// The record layer's name for the kind the framework gives an argument: its
// only integers are listener ids (u64), its numbers f64.
std::string record_kind(const std::string& kind) {
  if (kind == "string") return "text";
  if (kind == "boolean") return "bool";
  if (kind == "number") return "f64";
  if (kind == "integer") return "u64";
  return kind;
}

// What each operation answers; every other one answers null.
std::string operation_reply(const std::string& name) {
  static const std::map<std::string, std::string> replies{
      {"window|inner_size", "WindowSize"}, {"window|is_minimized", "bool"}, {"window|is_visible", "bool"},
      {"window|list", "list<text>"},       {"event|listen", "u64"},
  };
  auto it = replies.find(name);
  return it == replies.end() ? "null" : it->second;
}

}  // namespace

// The framework's own list, window operations first, then event listening.
const std::vector<OperationInfo>& framework_operations() {
  static const std::vector<OperationInfo> operations = [] {
    std::vector<OperationInfo> windows, events;
    for (const auto& spec : framework::framework_operations()) {
      OperationInfo op{spec.name, {}, operation_reply(spec.name)};
      for (const auto& arg : spec.arguments) op.arguments.push_back({"json", arg.key, record_kind(arg.kind), !arg.required});
      (spec.name.starts_with("event|") ? events : windows).push_back(std::move(op));
    }
    windows.insert(windows.end(), events.begin(), events.end());
    return windows;
  }();
  return operations;
}

const std::vector<EventInfo>& framework_window_events() {
  static const std::vector<EventInfo> events{
      {"vornw://close-requested", "{label}", "own window"},
      {"vornw://focus-changed", "{focused, label}", "own window"},
  };
  return events;
}

}  // namespace vornw::shell
