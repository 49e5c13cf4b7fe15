// Fuzz target of the server list reader: the file's bytes, plain or
// scrambled, with and without a stored choice to mark.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/catalog/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)vornw::shell::parse_server_list_bytes(bytes, std::nullopt, 0x66);
  // The stored choice's name and index come from the same place as the file.
  const vornw::shell::StoredServerChoice choice{bytes.substr(0, bytes.find('\n')), static_cast<std::uint32_t>(size % 7)};
  (void)vornw::shell::parse_server_list_bytes(bytes, choice, size > 0 ? data[0] : 0);
  (void)vornw::shell::read_scramble_byte(bytes);
  return 0;
}
