// Fuzz target of the game update's XML files: the bytes as a mirror's
// UpdateCfg.xml (read where the download left it) and as the game folder's
// Config/PlatformFileList.xml (which the game and other accounts may write).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "shell/game_update/game_update_check.h"
#include "testkit/fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace shell = vornw::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    const fs::path made = vornw::fuzz::scratch_dir() / "game";
    fs::create_directories(made / "Config");
    return made;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path update_cfg = root / "UpdateCfg.xml";
  vornw::fuzz::write_file(update_cfg, bytes);
  (void)shell::parse_update_config(update_cfg);
  vornw::fuzz::write_file(root / "Config" / "PlatformFileList.xml", bytes);
  (void)shell::read_platform_inner_version(root);
  return 0;
}
