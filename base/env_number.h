#pragma once
// Numeric settings from the environment.
#include <cstdlib>

namespace vornw {

// The environment variable as a positive decimal integer; `fallback` when it
// is unset, empty, not a whole number or not above 0.
inline long long positive_env_number(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

}  // namespace vornw
