/*
 * Stores commands by name and runs the one a call asks for. Names are grouped by length, so a
 * lookup first picks the group for the name's size and then compares only the names in it. The
 * command functions above the dispatcher take arguments from an invocation and word the errors
 * that reject it.
 */
#include "framework/dispatch.h"

namespace vornw::framework {

namespace command {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::optional<Json>> lookup_json(const Invocation& inv, std::string_view key, bool required) {
  const Json* payload = inv.payload.json();
  if (!payload)
    return fail(invalid_args(
        key, inv.name,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv.name, key)));
  if (payload->is_object()) {
    auto it = payload->find(key);
    if (it != payload->end()) return std::optional<Json>(*it);
  }
  if (required)
    return fail(invalid_args(key, inv.name, fmt::format("command {} missing required key {}", inv.name, key)));
  return std::optional<Json>();
}

Result<App> take(const AppSpec&, const Invocation& inv) {
  auto app = App::from_caller(inv.caller);
  if (!app) return fail("application is not running");
  return *app;
}

Result<Window> take(const WindowSpec&, const Invocation& inv) {
  auto window = App::window_of(inv.caller);
  if (!window) return fail("current webview is not a WebviewWindow");
  return *window;
}

std::string body_failure(std::string_view command, std::string_view what) {
  return fmt::format("Command {} failed: {}", command, what);
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace command

Dispatcher& Dispatcher::add(std::string name, Command command) {
  auto& group = table_->by_length[name.size()];
  // A name already present has its command replaced in place, so the latest add wins and the entry
  // keeps its position in the group.
  for (auto& [n, c] : group)
    if (n == name) {
      c = std::move(command);
      return *this;
    }
  group.emplace_back(std::move(name), std::move(command));
  return *this;
}

// True means the call was handed over, not that it was answered: an async command may still be
// running. On false the invocation has not been moved from, so the caller can still answer it.
bool Dispatcher::invoke(Invocation&& inv) const {
  auto group = table_->by_length.find(inv.name.size());
  if (group == table_->by_length.end()) return false;
  for (const auto& [n, c] : group->second)
    if (n == inv.name) {
      c.arm(std::move(inv));
      return true;
    }
  return false;
}

// The handler captures a copy of the dispatcher, so it does not depend on this object staying
// alive.
InvokeHandler Dispatcher::handler() const {
  return [self = *this](Invocation&& inv) { return self.invoke(std::move(inv)); };
}

bool Dispatcher::contains(std::string_view name) const {
  auto group = table_->by_length.find(name.size());
  if (group == table_->by_length.end()) return false;
  for (const auto& [n, c] : group->second)
    if (n == name) return true;
  return false;
}

}  // namespace vornw::framework
