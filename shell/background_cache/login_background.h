#pragma once
// The login background: the image named by a remote configuration, answered
// from the cache while it is at most two hours old, else downloaded, stored
// and answered; an expired image stands in when a refresh fails.
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "shell/records/remote_config.h"

namespace vornw::shell {

// The time limits of the configuration and image requests. No variable sets
// them: the program's are the defaults, registered with the application.
struct LoginBackgroundSettings {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{20000};

  static LoginBackgroundSettings from_environment() { return {}; }
};

// https anywhere, http only on 127.0.0.1, localhost or [::1]. Error:
// label + "必须使用 HTTPS。".
Status background_url_allowed(const std::string& scheme, const std::string& host, std::string_view label);

// One whole resolution; the caller holds the background lock. Errors: the
// cache folder's texts, "创建登录背景缓存目录失败 {}: {}", the download texts
// when no cached entry exists, the cache writer's texts.
Result<LoginBackgroundResult> resolve_login_background(const LoginBackgroundSettings& settings,
                                                       const std::string& config_url);

// Runs `job` once the process-wide background lock is free and holds it until
// `job` calls the release it is given. A waiting job holds no thread.
void with_background_lock(std::function<void(std::function<void()> release)> job);

}  // namespace vornw::shell
