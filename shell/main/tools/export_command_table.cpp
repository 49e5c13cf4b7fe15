// Writes the shell's command table as JSON for the front end:
//   shell_export_command_table <out.json>
// The file is rewritten only when its text changes. Fails (exit 1, one line on
// the error stream) when a declared command has no body, a body no
// declaration, or the application configuration grants an unknown name.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "shell/command_set/table_export.h"
#include "shell/main/app_config.h"
#include "shell/main/commands.h"

int main(int argc, char** argv) {
  using namespace vornw::shell;
  if (argc != 2) {
    std::cerr << "usage: shell_export_command_table <out.json>\n";
    return 2;
  }
  const auto bodies = shell_commands();
  if (const auto missing = commands_without_body(bodies); !missing.empty()) {
    std::cerr << "declared commands without a body:";
    for (const auto& name : missing) std::cerr << ' ' << name;
    std::cerr << "\n";
    return 1;
  }
  if (const auto extra = bodies_without_declaration(bodies); !extra.empty()) {
    std::cerr << "commands without a declaration:";
    for (const auto& name : extra) std::cerr << ' ' << name;
    std::cerr << "\n";
    return 1;
  }
  auto table = command_table_json(app_config(AppHosts{}, nullptr), bodies);
  if (!table) {
    std::cerr << table.error() << "\n";
    return 1;
  }
  const std::string text = table->dump(2) + "\n";
  std::ifstream old(argv[1], std::ios::binary);
  std::stringstream current;
  current << old.rdbuf();
  if (old && current.str() == text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
