#pragma once
// The account SDK's deployment settings: the merchant id, the two secrets,
// the three base addresses and the exchange's time limits. The secrets have
// no built-in value.
#include <chrono>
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
  // Time limits of one exchange: reaching the service, and the whole exchange.
  std::chrono::milliseconds connect_timeout{10000};  // VORNW_SDK_CONNECT_TIMEOUT_MS
  std::chrono::milliseconds timeout{30000};          // VORNW_SDK_TIMEOUT_MS

  // The environment variables above over the defaults; made once when the
  // shell sets up and registered with the application.
  static AccountSdkSettings from_environment();
};

}  // namespace vornw::shell
