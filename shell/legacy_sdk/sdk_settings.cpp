#include "shell/legacy_sdk/sdk_settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/env_number.h"

namespace vornw::shell {
namespace {

std::mutex settings_mutex;
std::optional<AccountSdkSettings>& slot() {
  static std::optional<AccountSdkSettings> s;
  return s;
}

void take_env(const char* name, std::string& into) {
  const char* value = std::getenv(name);
  if (value && *value) into = value;
}

// A positive number of milliseconds; anything else keeps the default.
void take_env_ms(const char* name, std::chrono::milliseconds& into) {
  into = std::chrono::milliseconds(positive_env_number(name, into.count()));
}

}  // namespace

AccountSdkSettings account_sdk_settings() {
  std::lock_guard lock(settings_mutex);
  if (!slot()) {
    AccountSdkSettings s;
    take_env("VORNW_SDK_MERCHANT_ID", s.merchant_id);
    take_env("VORNW_SDK_SIGNING_KEY", s.signing_key);
    take_env("VORNW_SDK_ROLE_QUERY_KEY", s.role_query_key);
    take_env("VORNW_SDK_BASE_URL", s.sdk_base_url);
    take_env("VORNW_SDK_ROLE_QUERY_BASE_URL", s.role_query_base_url);
    take_env("VORNW_SDK_PAGES_BASE_URL", s.pages_base_url);
    take_env_ms("VORNW_SDK_CONNECT_TIMEOUT_MS", s.connect_timeout);
    take_env_ms("VORNW_SDK_TIMEOUT_MS", s.timeout);
    slot() = s;
  }
  return *slot();
}

#ifdef VORNW_TESTING
void set_account_sdk_settings_for_testing(AccountSdkSettings settings) {
  std::lock_guard lock(settings_mutex);
  slot() = std::move(settings);
}
#endif

}  // namespace vornw::shell
