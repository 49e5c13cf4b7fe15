// Fuzz target of linknode.cfg as the shell reads and mends it: the bytes as
// the file of a game folder (the game and other accounts write it), its
// addresses and switches read with the profile functions, then the switch
// back to the older client written into it and verified.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shell/linknode/linknode.h"
#include "testkit/fuzz/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    const fs::path made = vornw::fuzz::scratch_dir() / "game";
    fs::create_directories(made);
    vornw::fuzz::write_file(made / "Vorn.net.exe", "MZ");
    return made;
  }();
  const fs::path file = folder / "linknode.cfg";
  vornw::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char* key : {"Mainexe", "test", "debuggerlog", "LoginUrl", ""}) (void)vornw::shell::read_linknode_value(file, key);
  (void)vornw::shell::restore_legacy_mainexe(folder);
  return 0;
}
