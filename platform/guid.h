#pragma once
// GUID creation: 16 bytes from getrandom, RFC 4122 version 4.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace vornw::platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

// A new GUID. Error: the system's error number (getrandom, else
// /dev/urandom) when no randomness can be had.
std::expected<Guid, int> new_guid();
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case hexadecimal.
std::string guid_to_string(const Guid& guid);
// Fills the buffer with random bytes from getrandom, else /dev/urandom.
// Error: the system's error number of the last source tried.
std::expected<void, int> try_random_bytes(void* buffer, std::size_t size);
// The same; without any source of randomness the process stops.
void random_bytes(void* buffer, std::size_t size);

}  // namespace vornw::platform
