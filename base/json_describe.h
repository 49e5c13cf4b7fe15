#pragma once
// How JSON values are named in the argument and record reading errors, and
// the shortest float form that the record writer and those texts share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornw {

// An integer literal wider than 64 bits, kept in a free JSON value with every
// digit: binary bytes of this subtype hold its decimal text ("-" and digits).
inline constexpr std::uint8_t kJsonBigIntegerSubtype = 0x6e;

// Such a value from its decimal text. The record writer writes it back as the
// number it was.
nlohmann::json json_big_integer(std::string_view decimal);
// The decimal text of such a value; empty for any other value.
std::string json_big_integer_text(const nlohmann::json& value);

// A float in the shortest form that reads back to the same value, with ".0"
// added to whole values: 100.0, 0.5, 1e21, 1.5e-7. Non-finite values give "null".
std::string format_f64(double value);

// A value for a record or a log's details, null when absent.
template <class T>
nlohmann::json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A text as the reading errors show it: string "…" with the quote, the
// backslash, NUL, tab, line feed and carriage return escaped, other invisible
// code points as \u{hex}, invalid UTF-8 as U+FFFD.
std::string describe_json_string(std::string_view text);

// How a value is named in "invalid type" and "invalid value" texts: "null",
// "boolean `true`", "integer `5`" (also a wider integer kept as its digits), "floating point `1e21`", "string \"a\"",
// "sequence", "map".
std::string describe_json(const nlohmann::json& value);

}  // namespace vornw
