/*
 * Describes a JSON value in a short text that names its kind and, for booleans, numbers and
 * strings, the value too, such as "integer `5`". describe_json chooses by type and leaves floating
 * point numbers and strings to their own formatters. An integer given as decimal text is carried
 * as a binary value with its own subtype, which json_big_integer makes and json_big_integer_text
 * recognises.
 */
#include "base/json_describe.h"

#include <vector>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/utf.h"

namespace vornw {
namespace {

// Covers characters that would be invisible or disturb the line when printed: controls, the soft
// hyphen, zero-width and direction marks, line separators, the byte order mark and private-use
// ranges.
bool is_unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
}

std::string hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value));
  return buf;
}

}  // namespace

// Takes the shortest digits that read back as the same double and places the decimal point itself:
// plain notation from 1e-5 up to but not including 1e16, an exponent outside that range.
std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars reads a minus sign but refuses a plus, which to_chars writes, as in "1.5e+03".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int length = int(digits.size());
  const int kk = exp + 1;  // position of the decimal point after the first digit group
  // k is the number of zeros missing before the point. 1500 has digits "15" and exp 3, so kk = 4
  // and k = 2, giving "1500.0"; 12.5 has kk = 2 and k = -1, so the point falls inside the digits.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(std::size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, std::size_t(kk));
    out += '.';
    out += digits.substr(std::size_t(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.0012 the digits are "12" and kk is -2, so two zeros follow the point.
    out += "0.";
    out.append(std::size_t(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += "e" + std::to_string(kk - 1);
  } else {
    // 1.5e-7 has digits "15" and kk = -6, and kk - 1 gives back the exponent -7.
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe_json_string(std::string_view text) {
  std::string out = "string \"";
  // Walked as UTF-16 (invalid UTF-8 already U+FFFD there), each code point
  // written back as UTF-8 or escaped.
  const std::u16string wide = utf8_to_utf16(text);
  for (std::size_t i = 0; i < wide.size();) {
    std::size_t units = 1;
    char32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      units = 2;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_unprintable(cp))
          out += "\\u{" + hex(static_cast<std::uint32_t>(cp)) + "}";
        else
          out += utf16_to_utf8(std::u16string_view(wide).substr(i, units));
    }
    i += units;
  }
  out += '"';
  return out;
}

nlohmann::json json_big_integer(std::string_view decimal) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(decimal.begin(), decimal.end()), kJsonBigIntegerSubtype);
}

std::string json_big_integer_text(const nlohmann::json& value) {
  if (!value.is_binary()) return {};
  const auto& bytes = value.get_binary();
  // Other binary values give an empty text, which describe_json takes as the sign to say
  // "sequence".
  if (!bytes.has_subtype() || bytes.subtype() != kJsonBigIntegerSubtype) return {};
  return std::string(bytes.begin(), bytes.end());
}

std::string describe_json(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + format_f64(value.get<double>()) + "`";
    case T::string: return describe_json_string(value.get_ref<const std::string&>());
    case T::binary: {
      if (auto digits = json_big_integer_text(value); !digits.empty()) return "integer `" + digits + "`";
      return "sequence";
    }
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "null";
  }
}

}  // namespace vornw
