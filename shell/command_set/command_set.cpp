/*
 * Describes each declaration once and derives the command, event and permission lists from the
 * results. `declared_commands` makes the pass over `for_each_declaration`; the names, grants and
 * permission sets are taken from what it returns, so its order carries through. The caller's
 * catalog collects the records met on the way, while the derived lists use a local catalog and
 * drop it.
 */
#include "shell/command_set/command_set.h"

#include <map>

namespace vornw::shell {

bool RecordCatalog::has_record(std::string_view name) const {
  for (const auto& r : records)
    if (r.name == name) return true;
  return false;
}

bool RecordCatalog::has_enum(std::string_view name) const {
  for (const auto& e : enums)
    if (e.name == name) return true;
  return false;
}

std::vector<CommandInfo> declared_commands(RecordCatalog& catalog) {
  std::vector<CommandInfo> out;
  // The lambda is generic because declarations with different replies and arguments can differ in
  // type.
  for_each_declaration([&](const auto& decl) { out.push_back(describe(decl, catalog)); });
  return out;
}

std::vector<EventInfo> declared_events(RecordCatalog& catalog) {
  using namespace commands;
  auto e = [&](const auto& decl) { return describe(decl, catalog); };
  // Braced initializers run left to right, so payload records join the catalog in this order too.
  return {
      e(delivery_task_progress),
      e(delivery_task_state_changed),
      e(delivery_task_failed),
      e(runtime_process_state_changed),
      e(game_update_state_changed),
      e(telemetry_flushed),
      e(tray_quit_requested),
      e(legacy_launcher_restore),
      e(sns_login_pipe_event),
      e(sns_login_msg_event),
      e(assist_register_pipe_event),
      e(pebble_sdk_login_result),
      e(pebble_sdk_status),
      e(pebble_sdk_account_changed),
      e(pebble_sdk_pay_result),
  };
}

const std::vector<std::string>& declared_command_names() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::vector<std::string> names = [] {
    RecordCatalog catalog;
    std::vector<std::string> out;
    for (const auto& c : declared_commands(catalog)) out.push_back(c.name);
    return out;
  }();
  return names;
}

std::vector<std::string> commands_granted_to(Pages pages) {
  RecordCatalog catalog;
  std::vector<std::string> out;
  for (const auto& c : declared_commands(catalog))
    if (has(c.grant.pages, pages)) out.push_back(c.name);
  return out;
}

std::vector<framework::Permission> declared_permissions() {
  RecordCatalog catalog;
  // The map sorts the sets by name; appending keeps the commands of a set in declaration order.
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
  for (const auto& c : declared_commands(catalog)) sets[std::string(c.grant.permission)].push_back(c.name);
  std::vector<framework::Permission> out;
  // `name` is a const map key and is copied; the command list can be moved.
  for (auto& [name, commands] : sets) out.push_back({name, std::move(commands)});
  return out;
}

}  // namespace vornw::shell
