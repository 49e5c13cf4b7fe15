#pragma once
// Unsigned fields stored least significant byte first, read from and written
// to raw bytes without regard to alignment or the machine's own byte order.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornw {

// The value of the sizeof(T) bytes at `p`, least significant first.
template <std::unsigned_integral T>
constexpr T read_le(const unsigned char* p) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | p[i]);
  return value;
}

// Writes `value` as sizeof(T) bytes at `out`, least significant first.
template <std::unsigned_integral T>
constexpr void write_le(unsigned char* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

constexpr std::uint16_t le16(const unsigned char* p) { return read_le<std::uint16_t>(p); }
constexpr std::uint32_t le32(const unsigned char* p) { return read_le<std::uint32_t>(p); }
constexpr std::uint64_t le64(const unsigned char* p) { return read_le<std::uint64_t>(p); }
// The same, read at offset `at` of a byte text (the caller checks the length).
inline std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return le16(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}
inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return le32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}
inline std::uint64_t le64(std::string_view bytes, std::size_t at) {
  return le64(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

constexpr void put_le32(unsigned char* out, std::uint32_t value) { write_le(out, value); }
constexpr void put_le64(unsigned char* out, std::uint64_t value) { write_le(out, value); }

}  // namespace vornw
