/*
 * Serialises a JSON value to one fixed text by walking it recursively and appending to a single
 * output string. Objects have their keys sorted at each level, while arrays keep their order. The
 * account service compares this text with a received body, so a change in formatting here changes
 * which requests it accepts.
 */
#include "testkit/services/canonical_json.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vornw::testkit {
namespace {

void write_string(const std::string& text, std::string& out) {
  out.push_back('"');
  // Unsigned on purpose: UTF-8 bytes from 0x80 up would be negative as signed char and fall into
  // the control-character branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_value(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::string> keys;
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
      // Compares bytes as unsigned, so "Z" (0x5a) sorts before "a" (0x61) and non-ASCII keys come
      // after both; a prefix sorts before the longer key.
      std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
              return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
      });
      out.push_back('{');
      bool first = true;
      for (const auto& key : keys) {
        // Written before each member but the first, so an empty object gives "{}".
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write_value(value.at(key), out);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(item, out);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the int64 maximum, such as
    // 18446744073709551615, fit only in uint64.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      // Fractions only come from callers' own properties; their form is not
      // the protocol's business.
      out += value.dump();
      return;
    // Covers null as well as the library's binary and discarded values.
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace vornw::testkit
