/*
 * Reads settings from the process environment. env_value is the base reader and env_text narrows
 * it by treating an empty value as unset. The two number readers differ in strictness: strtoll
 * skips leading spaces and takes a plus sign, from_chars takes neither.
 */
#include "base/env_settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vornw {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_value(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string env_text_or(const char* name, std::string fallback) {
  return env_text(name).value_or(std::move(fallback));
}

long long positive_env_number(const char* name, long long fallback) {
  const auto text = env_text(name);
  if (!text) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

std::optional<std::chrono::milliseconds> env_milliseconds(const char* name) {
  const auto text = env_value(name);
  if (!text) return std::nullopt;
  const std::string_view digits(*text);
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // An empty or overflowing value sets ec, and "12ms" leaves end at the "m", so both checks are
  // needed to accept whole numbers only.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace vornw
