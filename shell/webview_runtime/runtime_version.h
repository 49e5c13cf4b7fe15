#pragma once
// Runtime versions and the words of a version query's output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vornw::shell {

// A dotted version as numbers: "153.0.4234.32" → {153, 0, 4234, 32}.
using RuntimeVersion = std::vector<std::uint32_t>;

// Splits at every "."; a part that is not an optional "+" and digits, or does
// not fit 32 bits, counts as 0.
RuntimeVersion parse_runtime_version(std::string_view text);

// Element by element from the left; when one list is a prefix of the other,
// the longer one is the greater ("109.0.0" < "109.0.0.0").
int compare_runtime_versions(const RuntimeVersion& a, const RuntimeVersion& b);

// Whether `version` is not lower than `minimum`.
bool runtime_version_at_least(std::string_view version, std::string_view minimum);

// The first word of a version query's output (decoded as UTF-8 with
// replacement, split at white space) that splits at "." into at least three
// parts, each an optional "+" and one or more digits fitting 32 bits.
std::optional<std::string> find_version_word(std::string_view output);

// The first word of a build query's output that reads as an unsigned 32-bit
// number (optional "+", digits only) above 999. Error: "无法识别 Windows Build。".
Result<std::uint32_t> find_build_word(std::string_view output);

}  // namespace vornw::shell
