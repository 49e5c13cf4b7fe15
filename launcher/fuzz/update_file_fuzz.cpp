// Fuzz target of the compressed update files: a 4-byte unpacked size and a
// zlib stream, as the downloaded file's bytes and through the file reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/launcher_log.h"
#include "launcher/update_file.h"
#include "testkit/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The launcher's log stays closed: the readers' refusals would fill it.
  vornw::launcher::GetLauncherLog().Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = vornw::fuzz::scratch_dir() / "file.gz";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto unpacked = vornw::launcher::UnpackUpdateFile(bytes);
  vornw::fuzz::write_file(path, bytes);
  auto read = vornw::launcher::ReadUpdateFile(path.string());
  if (unpacked.has_value() != read.has_value() || (unpacked && *unpacked != *read)) __builtin_trap();
  return 0;
}
