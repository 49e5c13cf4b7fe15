#pragma once
// application/x-www-form-urlencoded text: a space as "+", ASCII letters and
// digits and the given marks kept, every other byte as %XX (upper-case hex).
#include <string>
#include <string_view>

namespace vornw {

// The URL Standard keeps "*-._"; services that follow RFC 3986's unreserved
// set pass "-._~".
inline std::string form_encode(std::string_view text, std::string_view kept_marks = "*-._") {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && kept_marks.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vornw
