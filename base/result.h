#pragma once
// Errors are values: the system's error text travels in std::expected.
#include <expected>
#include <string>
#include <utility>

namespace vornw {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// The error side of a Result, for `return fail("...")`.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// The system's text for an errno value (strerror_r, never the C locale's translation).
std::string sys_error_text(int err);

}  // namespace vornw
