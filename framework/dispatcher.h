#pragma once
// The command dispatcher: selects a command by its exact name and runs its arm.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/application.h"
#include "framework/command_spec.h"
#include "framework/invocation.h"

namespace vornw::framework {

// A command as the exported command table lists it.
struct CommandSpec {
  std::string name;
  Command::Mode mode = Command::Mode::plain;
  std::vector<ArgumentKey> arguments;
};

class Dispatcher {
 public:
  // Adds a command under its exact name; a second command of the same name
  // replaces the first.
  Dispatcher& add(std::string name, Command command);

  // Selects the command whose name equals inv.name byte for byte. False (and
  // `inv` left untouched) when none does; the framework then answers "Command {}
  // not found". True when the command took the call over.
  bool invoke(Invocation&& inv) const;

  // The dispatcher as the application's command handler (shares the table).
  InvokeHandler handler() const;

  bool contains(std::string_view name) const;

  // Every command with its mode and JSON arguments, in the order added.
  std::vector<CommandSpec> specs() const;

 private:
  struct Table {
    // Commands grouped by name length: one group is scanned per call.
    std::unordered_map<std::size_t, std::vector<std::pair<std::string, Command>>> by_length;
    std::vector<std::string> order;
  };
  const Command* find(std::string_view name) const;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace vornw::framework
