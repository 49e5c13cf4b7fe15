#pragma once
// Settings from the environment. Every module reads its variables through
// these, once, when it makes its settings object; nothing else reads the
// environment for a setting.
#include <chrono>
#include <optional>
#include <string>

namespace vornw {

// The variable's value as it is (an empty value included); none when unset.
std::optional<std::string> env_value(const char* name);

// The variable's value; none when unset or empty.
std::optional<std::string> env_text(const char* name);

// The variable's value; `fallback` when unset or empty.
std::string env_text_or(const char* name, std::string fallback);

// The variable as a positive decimal integer; `fallback` when it is unset,
// empty, not a whole number or not above 0.
long long positive_env_number(const char* name, long long fallback);

// The variable as a whole number of milliseconds, 0 or more, in decimal
// digits only; none when unset or anything else.
std::optional<std::chrono::milliseconds> env_milliseconds(const char* name);

}  // namespace vornw
