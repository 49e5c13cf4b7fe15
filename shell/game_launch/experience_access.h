#pragma once
// The experience-server access check: before a launch on a server of type 3,
// the maker's access service is asked whether the account may play there.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::shell {

// Where the access service is and how it is reached. Hosts are "name" or
// "name:port". Made from the environment when the shell sets up, registered
// with the application and read through it by the launch:
// VORNW_EXPERIENCE_ACCESS_HOST (default "activity.vorn.net"),
// VORNW_EXPERIENCE_TEST_HOST (default "activity-test.vorn.net"),
// VORNW_EXPERIENCE_ACCESS_TOKEN (32 lower-case hexadecimal characters; no
// built-in value) and VORNW_EXPERIENCE_ACCESS_CA_FILE (the CA bundle libcurl
// trusts; the system's bundle without it).
struct ExperienceAccessSettings {
  std::optional<std::string> access_host;
  std::optional<std::string> test_host;
  std::optional<std::string> token;
  std::optional<std::string> ca_file;
  std::chrono::milliseconds timeout{2000};  // the whole request

  static ExperienceAccessSettings from_environment();
};

// Passes when the service answers 2xx with a body whose `code` is the JSON
// integer 1. Errors: the program folder's text,
// "无法核验体验服权限：当前账号 ID 为空，请重新登录。",
// "无法创建体验服权限校验请求：{cause}", "体验服权限校验失败，请稍后重试：{cause}",
// "体验服权限接口响应无效：{cause}", "您暂时没有体验服权限，请重新选择大区再运行游戏。".
Status check_experience_access(const ExperienceAccessSettings& settings, std::string_view account_id);

}  // namespace vornw::shell
