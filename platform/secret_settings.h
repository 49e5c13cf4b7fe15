#pragma once
// The settings that hold secrets (keys, tokens). The programs read them from
// their own environment; a child the shell starts never inherits them.
#include <array>
#include <string_view>

namespace vornw::platform {

inline constexpr std::array<std::string_view, 7> kSecretSettings = {
    "VORNW_SDK_SIGNING_KEY",         "VORNW_SDK_ROLE_QUERY_KEY",      "VORNW_TELEMETRY_PRIVATE_KEY",
    "VORNW_STATPOST_PRODUCTION_KEY", "VORNW_STATPOST_SECONDARY_KEY", "VORNW_STATPOST_TEST_KEY",
    "VORNW_EXPERIENCE_ACCESS_TOKEN",
};

// Whether an environment entry ("NAME=value") sets one of the secret settings.
inline bool sets_secret_setting(std::string_view entry) {
  for (std::string_view name : kSecretSettings)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  return false;
}

}  // namespace vornw::platform
