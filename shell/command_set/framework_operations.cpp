#include "shell/command_set/framework_operations.h"

#include <map>

#include "framework/app_config.h"

namespace vornw::shell {

namespace {

ArgumentInfo json_arg(std::string key, std::string kind, bool optional = false) {
  return {"json", std::move(key), std::move(kind), optional};
}

// The arguments and reply of each window operation, as the framework's host
// contract gives them; the names come from the framework's own list.
OperationInfo window_operation(const std::string& name) {
  const ArgumentInfo label = json_arg("label", "text", true);
  static const std::map<std::string, std::pair<std::vector<ArgumentInfo>, std::string>> shapes{
      {"window|set_always_on_top", {{json_arg("value", "bool")}, "null"}},
      {"window|set_resizable", {{json_arg("value", "bool")}, "null"}},
      {"window|set_maximizable", {{json_arg("value", "bool")}, "null"}},
      {"window|set_size", {{json_arg("width", "f64"), json_arg("height", "f64")}, "null"}},
      {"window|set_min_size", {{json_arg("width", "f64"), json_arg("height", "f64")}, "null"}},
      {"window|set_position", {{json_arg("x", "f64"), json_arg("y", "f64")}, "null"}},
      {"window|inner_size", {{}, "WindowSize"}},
      {"window|is_minimized", {{}, "bool"}},
      {"window|is_visible", {{}, "bool"}},
  };
  if (name == "window|list") return {name, {}, "list<text>"};
  OperationInfo op{name, {label}, "null"};
  if (auto it = shapes.find(name); it != shapes.end()) {
    op.arguments.insert(op.arguments.end(), it->second.first.begin(), it->second.first.end());
    op.reply = it->second.second;
  }
  return op;
}

}  // namespace

const std::vector<OperationInfo>& framework_operations() {
  static const std::vector<OperationInfo> operations = [] {
    std::vector<OperationInfo> out;
    for (const auto& name : framework::window_operations()) out.push_back(window_operation(name));
    out.push_back({std::string(framework::kEventListen), {json_arg("event", "text"), json_arg("handler", "f64")}, "u64"});
    out.push_back({std::string(framework::kEventUnlisten), {json_arg("event", "text"), json_arg("id", "f64")}, "null"});
    return out;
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
