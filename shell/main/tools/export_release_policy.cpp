// Writes the content-security policy header that the shell sends with its
// embedded pages, for the front end's browser checks:
//   shell_export_release_policy <out.txt>
#include <fstream>
#include <iostream>

#include "shell/main/app_config.h"
#include "shell_assets.h"

int main(int argc, char** argv) {
  using namespace vornw;
  if (argc != 2) {
    std::cerr << "usage: shell_export_release_policy <out.txt>\n";
    return 2;
  }
  const auto config = shell::app_config(shell::AppHosts{}, &shell_assets());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << framework::csp_header(config.csp, config.assets) << "\n";
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
