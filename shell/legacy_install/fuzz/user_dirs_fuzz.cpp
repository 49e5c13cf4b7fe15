// Fuzz target of an account's .config/user-dirs.dirs as the shell (root)
// reads it when it gathers the people's folders: the bytes as the file of the
// home folder this process's HOME names.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shell/legacy_install/account_folders.h"
#include "testkit/fuzz/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path home = [] {
    const fs::path made = vornw::fuzz::scratch_dir() / "home" / "player";
    fs::create_directories(made / ".config");
    return made;
  }();
  vornw::fuzz::write_file(home / ".config" / "user-dirs.dirs",
                          std::string_view(reinterpret_cast<const char*>(data), size));
  vornw::shell::AccountEnvironment environment;
  environment.home = home.string();
  (void)vornw::shell::account_folders(environment);
  return 0;
}
