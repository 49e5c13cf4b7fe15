/*
 * Lays environment variables over the defaults; a value that is not a number above 0 leaves the
 * default in place, so curl's retries cannot be switched off by setting their count to 0.
 */
#include "shell/game_delivery/delivery_settings.h"

#include "base/env_settings.h"

namespace vornw::shell {

DeliverySettings DeliverySettings::from_environment() {
  DeliverySettings s;
  s.cdn = cdn_settings_from_environment();
  s.retry_backoff_unit = std::chrono::milliseconds(positive_env_number("VORNW_DELIVERY_RETRY_BACKOFF_MS", 1000));
  s.download_stall_secs = positive_env_number("VORNW_DELIVERY_LOW_SPEED_SECS", s.download_stall_secs);
  s.curl_retries = positive_env_number("VORNW_DELIVERY_CURL_RETRIES", s.curl_retries);
  s.curl_retry_delay_secs = positive_env_number("VORNW_DELIVERY_CURL_RETRY_DELAY_SECS", s.curl_retry_delay_secs);
  return s;
}

}  // namespace vornw::shell
