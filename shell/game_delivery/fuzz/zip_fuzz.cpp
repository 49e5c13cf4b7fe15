// Fuzz target of the package's ZIP reader: the bytes as a package file, its
// central directory read and every entry's data streamed out and checked
// (stored or DEFLATE, sizes and CRC-32), as extraction reads them.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/game_delivery/zip_reader.h"
#include "testkit/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = vornw::fuzz::scratch_dir() / "Ardenthero_1.zip";
  vornw::fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto entries = vornw::shell::read_zip_directory(path);
  if (!entries) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) __builtin_trap();
  vornw::shell::ZipEntryReader reader(fd);
  for (const auto& entry : *entries) {
    (void)vornw::shell::split_entry_path(entry.path);
    if (!vornw::shell::normalize_entry_name(entry.path)) __builtin_trap();  // the directory gives safe names only
    if (entry.directory) continue;
    auto at = vornw::shell::zip_entry_data_offset(fd, entry);
    if (!at) continue;
    std::uint64_t received = 0;
    auto read = reader.read(entry, *at, [&](const unsigned char*, std::size_t n) -> std::expected<void, int> {
      received += n;
      return {};
    });
    if (received > entry.uncompressed_size) __builtin_trap();
    (void)read;
  }
  ::close(fd);
  return 0;
}
