// Fuzz target of Vornnet.db as the shell reads it: the bytes as the file in
// the ProgramData folder (any account may write it), found and read for the
// game's install folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "shell/legacy_paths/legacy_db.h"
#include "testkit/fuzz/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path data = vornw::fuzz::scratch_dir() / "ProgramData";
  fs::create_directories(data / "Vorn.net");
  ::setenv("ProgramData", data.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path db = vornw::fuzz::scratch_dir() / "ProgramData" / "Vorn.net" / "Vornnet.db";
  vornw::fuzz::write_file(db, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)vornw::shell::legacy_db_install_path();
  return 0;
}
