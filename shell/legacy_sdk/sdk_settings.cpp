/*
 * Builds the SDK settings by starting from the struct's member defaults and letting each variable
 * found in the environment replace one field. Two helpers, one for text and one for time limits,
 * write into the field in place, so an absent variable leaves its default standing.
 */
#include "shell/legacy_sdk/sdk_settings.h"

#include "base/env_settings.h"

namespace vornw::shell {
namespace {

void take_env(const char* name, std::string& into) {
  if (auto value = env_text(name)) into = std::move(*value);
}

// A positive number of milliseconds; anything else keeps the default.
void take_env_ms(const char* name, std::chrono::milliseconds& into) {
  into = std::chrono::milliseconds(positive_env_number(name, into.count()));
}

}  // namespace

AccountSdkSettings AccountSdkSettings::from_environment() {
  AccountSdkSettings s;
  take_env("VORNW_SDK_MERCHANT_ID", s.merchant_id);
  take_env("VORNW_SDK_SIGNING_KEY", s.signing_key);
  take_env("VORNW_SDK_ROLE_QUERY_KEY", s.role_query_key);
  take_env("VORNW_SDK_BASE_URL", s.sdk_base_url);
  take_env("VORNW_SDK_ROLE_QUERY_BASE_URL", s.role_query_base_url);
  take_env("VORNW_SDK_PAGES_BASE_URL", s.pages_base_url);
  take_env_ms("VORNW_SDK_CONNECT_TIMEOUT_MS", s.connect_timeout);
  take_env_ms("VORNW_SDK_TIMEOUT_MS", s.timeout);
  return s;
}

}  // namespace vornw::shell
