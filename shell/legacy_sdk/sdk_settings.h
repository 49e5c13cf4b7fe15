#pragma once
// The account SDK's deployment settings: the merchant id, the two secrets and
// the three base addresses. The secrets have no built-in value.
#include <string>

namespace vornw::shell {

struct AccountSdkSettings {
  std::string merchant_id;     // VORNW_SDK_MERCHANT_ID
  std::string signing_key;     // VORNW_SDK_SIGNING_KEY; never sent or logged
  std::string role_query_key;  // VORNW_SDK_ROLE_QUERY_KEY; never sent or logged
  // Base addresses, each ending in "/".
  std::string sdk_base_url = "https://sdk.vornw.com/";           // VORNW_SDK_BASE_URL
  std::string role_query_base_url = "http://role.vornw.com/";    // VORNW_SDK_ROLE_QUERY_BASE_URL
  std::string pages_base_url = "https://account.vornw.com/";     // VORNW_SDK_PAGES_BASE_URL
};

// The settings in force: the environment variables above over the defaults,
// read once; or the ones a test set.
AccountSdkSettings account_sdk_settings();
void set_account_sdk_settings_for_testing(AccountSdkSettings settings);

}  // namespace vornw::shell
