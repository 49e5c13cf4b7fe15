#pragma once
// The delivery engine's settings: the CDN, the waits between and inside the
// steps, and curl's limits. Made from the environment once when the shell
// sets up and registered with the application; the module's commands hand
// it to the engine (delivery_services.h).
#include <chrono>

#include "shell/game_delivery/cdn.h"

namespace vornw::shell {

struct DeliverySettings {
  CdnSettings cdn;
  // The first wait of the retry back-off, doubled for each later attempt
  // (VORNW_DELIVERY_RETRY_BACKOFF_MS).
  std::chrono::milliseconds retry_backoff_unit{1000};
  // How long a task shows "preparing" before its first step.
  std::chrono::milliseconds preparing_wait{350};
  // The time limit of the size probe when unfinished downloads are recovered.
  std::chrono::seconds recovery_probe_limit{3};
  // How often a running download is looked at (progress, cancel).
  std::chrono::milliseconds download_pass_interval{1000};
  // Seconds a download may receive nothing before curl gives it up
  // (VORNW_DELIVERY_LOW_SPEED_SECS).
  long long download_stall_secs = 60;
  // The runs of curl after a failed one (VORNW_DELIVERY_CURL_RETRIES), and the
  // seconds between two runs (VORNW_DELIVERY_CURL_RETRY_DELAY_SECS).
  long long curl_retries = 5;
  long long curl_retry_delay_secs = 2;

  // The variables named above over the defaults, and the CDN's settings.
  static DeliverySettings from_environment();
};

}  // namespace vornw::shell
