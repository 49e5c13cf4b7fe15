#pragma once
// Hexadecimal digits: the one table and the byte-wise text form.
#include <string>
#include <string_view>

namespace vornw {

// The lower-case hexadecimal digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Two lower-case hexadecimal digits per byte, high nibble first, in byte order.
inline std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace vornw
