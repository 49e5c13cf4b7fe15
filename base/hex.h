#pragma once
// Hexadecimal digits: the one table, the byte-wise text form and its reading.
#include <optional>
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

// Which digits a reader takes: both cases, or only the lower-case ones that
// hex_lower writes.
enum class HexDigits { any_case, lower_case };

// The value of one hexadecimal digit, or -1 when `c` is not one.
constexpr int hex_value(char c, HexDigits digits = HexDigits::any_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (digits == HexDigits::any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte written as the digits `high` and `low`, or -1 when either is not a
// hexadecimal digit.
constexpr int hex_byte(char high, char low, HexDigits digits = HexDigits::any_case) {
  const int h = hex_value(high, digits), l = hex_value(low, digits);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Whether every character of `text` is a hexadecimal digit (true when empty).
constexpr bool is_hex_text(std::string_view text, HexDigits digits = HexDigits::any_case) {
  for (char c : text)
    if (hex_value(c, digits) < 0) return false;
  return true;
}

// The bytes of a text of digit pairs, high nibble first; none when the length
// is odd or a character is not a digit.
inline std::optional<std::string> hex_decode(std::string_view hex, HexDigits digits = HexDigits::any_case) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int byte = hex_byte(hex[i], hex[i + 1], digits);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace vornw
