// Fuzz target of the launcher's command line: the text as the system hands it
// over, split into arguments, then the hand-off, mode and pass-through passes
// over those arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto args = vornw::launcher::SplitCommandLine(line);
  bool ok = true;
  if (!args.empty()) {
    const std::vector<std::string> after_program(args.begin() + 1, args.end());
    (void)vornw::launcher::ParseHandoff(after_program, 4242, ok);
  }
  (void)vornw::launcher::ParseInstallPatchMode(args);
  const auto pass_through = vornw::launcher::PassThroughValue(args);
  (void)vornw::launcher::ClientArgumentText(pass_through);
  (void)vornw::launcher::SelfUpdateArgumentText(pass_through);
  return 0;
}
