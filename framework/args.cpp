/*
 * Turns one JSON value into a plain C++ value, or into an error text that names both the given
 * value and the expected kind. A value of another kind is refused, not converted: "5" is no
 * integer and 0 no boolean. The integer readers share one template, which tells an integer out of
 * range from a value of the wrong type.
 */
#include "framework/args.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "base/json_describe.h"

namespace vornw::framework {

namespace {

template <class I>
Result<I> read_integer(const Json& v, std::string_view kind) {
  // An unsigned number also passes is_number_integer, so this test must come first: read as int64,
  // 18446744073709551615 would turn into -1.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", u, kind));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // Has to precede the cast below, which would turn -1 into 18446744073709551615, a value in
      // range for u64.
      if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", i, kind));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<I>::max())
        return fail(fmt::format("invalid value: integer `{}`, expected {}", i, kind));
    } else {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max())
        return fail(fmt::format("invalid value: integer `{}`, expected {}", i, kind));
    }
    return static_cast<I>(i);
  }
  if (auto digits = json_big_integer_text(v); !digits.empty())
    return fail(fmt::format("invalid value: integer `{}`, expected {}", digits, kind));
  // Floating-point numbers end here too, so 5.0 is refused as i32 although it is whole.
  return fail(invalid_type(v, kind));
}

}  // namespace

std::string invalid_type(const Json& v, std::string_view expectation) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expectation);
}

Result<std::string> ArgReader<std::string>::read(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> ArgReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<double> ArgReader<double>::read(const Json& v) {
  // An integer kept as digits becomes the nearest double, so 18446744073709551616 is readable here
  // while the integer readers refuse it.
  if (auto digits = json_big_integer_text(v); !digits.empty()) return std::strtod(digits.c_str(), nullptr);
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::int32_t> ArgReader<std::int32_t>::read(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
Result<std::uint32_t> ArgReader<std::uint32_t>::read(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::int64_t> ArgReader<std::int64_t>::read(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }
Result<std::uint64_t> ArgReader<std::uint64_t>::read(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }

}  // namespace vornw::framework
