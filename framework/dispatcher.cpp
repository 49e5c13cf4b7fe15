/*
 * Finds commands in a table grouped by name length, then compared by exact name. add fills the
 * table, and invoke, contains and specs all read it through find. Copies of a dispatcher,
 * including the one held by handler, share one table, so a command added later is visible through
 * them too.
 */
#include "framework/dispatcher.h"

namespace vornw::framework {

Dispatcher& Dispatcher::add(std::string name, Command command) {
  auto& group = table_->by_length[name.size()];
  for (auto& [n, c] : group)
    if (n == name) {
      // The name keeps its first place in the order, so specs lists the replacement there.
      c = std::move(command);
      return *this;
    }
  // Copied before the next line moves the name away.
  table_->order.push_back(name);
  group.emplace_back(std::move(name), std::move(command));
  return *this;
}

const Command* Dispatcher::find(std::string_view name) const {
  auto group = table_->by_length.find(name.size());
  if (group == table_->by_length.end()) return nullptr;
  for (const auto& [n, c] : group->second)
    if (n == name) return &c;
  return nullptr;
}

bool Dispatcher::invoke(Invocation&& inv) const {
  const Command* command = find(inv.name);
  if (!command) return false;
  command->arm(std::move(inv));
  return true;
}

InvokeHandler Dispatcher::handler() const {
  return [self = *this](Invocation&& inv) { return self.invoke(std::move(inv)); };
}

bool Dispatcher::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<CommandSpec> Dispatcher::specs() const {
  std::vector<CommandSpec> out;
  for (const auto& name : table_->order) {
    const Command* command = find(name);
    out.push_back({name, command->mode, command->arguments});
  }
  return out;
}

}  // namespace vornw::framework
