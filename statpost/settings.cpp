/*
 * Builds the library's settings from environment variables: three endpoints, a certificate file
 * and a time-out. Each address or key is looked up under a list of names, where the first one that
 * is not blank wins. Addresses fall back to the built-in hosts and the time-out to the default in
 * Settings. The result is kept for the life of the process, so a variable has to be set before the
 * first call of settings().
 */
#include "statpost/settings.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/env_settings.h"
#include "base/utf.h"

namespace vornw::statpost {
namespace {

// The variable's value without surrounding white space; none when absent or blank.
std::optional<std::string> read_setting(const char* name) {
  const auto raw = vornw::env_value(name);
  if (!raw) return std::nullopt;
  std::string_view value = vornw::trim_unicode(*raw);
  if (value.empty()) return std::nullopt;
  // Copied because the view points into raw, which ends with this function.
  return std::string(value);
}

std::string base_url_setting(std::initializer_list<const char*> names, const char* fallback) {
  for (const char* name : names) {
    if (auto value = read_setting(name)) {
      if (!value->ends_with('/')) value->push_back('/');
      return *value;
    }
  }
  return fallback;
}

// Signing keys have no built-in value: without a setting the key is empty.
// A key that is not blank is taken exactly as given.
std::string key_setting(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // read_setting only decides whether the key is blank. The value is then read again untrimmed,
    // because white space around a key is part of it.
    if (read_setting(name)) return vornw::env_value(name).value_or(std::string());
  }
  return {};
}

Settings read_settings() {
  Settings s;
  s.test = {base_url_setting({"VORNW_STATPOST_TEST_URL"}, kDefaultTestUrl),
            key_setting({"VORNW_STATPOST_TEST_KEY"})};
  s.production = {base_url_setting({"VORNW_STATPOST_PRODUCTION_URL", "VORNW_TELEMETRY_ENDPOINT"},
                                   kDefaultProductionUrl),
                  key_setting({"VORNW_STATPOST_PRODUCTION_KEY", "VORNW_TELEMETRY_PRIVATE_KEY"})};
  s.secondary = {base_url_setting({"VORNW_STATPOST_SECONDARY_URL"}, kDefaultSecondaryUrl),
                 key_setting({"VORNW_STATPOST_SECONDARY_KEY"})};
  if (auto ca = read_setting("VORNW_STATPOST_CA_FILE")) s.ca_file = *ca;
  if (auto timeout = read_setting("VORNW_STATPOST_TIMEOUT_MS")) {
    long value = 0;
    auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), value);
    // The whole text has to be a positive number: "3000" is taken, while "3000ms", "0" and "-5"
    // leave the default of 1000 in place.
    if (ec == std::errc() && end == timeout->data() + timeout->size() && value > 0) {
      s.timeout_ms = value;
    }
  }
  return s;
}

}  // namespace

const Settings& settings() {
  // Initialised on first use, which also works while other global objects are still being
  // constructed.
  static const Settings value = read_settings();
  return value;
}

}  // namespace vornw::statpost
