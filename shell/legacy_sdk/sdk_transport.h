#pragma once
// The account SDK's transport: the client of one call, the named addresses
// (overridable in section WebUrl of linknode.cfg), one exchange with its
// request and response logs, and the service's uniform reply.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/legacy_sdk/http_client.h"
#include "shell/legacy_sdk/sdk_settings.h"
#include "shell/legacy_sdk/web_address.h"

namespace vornw::shell {

struct SdkDirectRequest {
  WebAddress address;
  std::optional<nlohmann::json> body;  // none: GET
  bool accept_828_829 = false;
};

// No proxy, the settings' time limits, "Vorn.net/1.0". Error: the client's text.
Result<HttpClient> build_sdk_client(const AccountSdkSettings& settings);

// The built-in address of a named request ("Captcha", "PayLimit", ...), from the settings.
std::string sdk_builtin_url(const AccountSdkSettings& settings, std::string_view name);

// The override in linknode.cfg, else the built-in address. Errors:
// "linknode.cfg {name} 地址无效", "linknode.cfg {name} 必须是 HTTP(S) 地址".
Result<WebAddress> read_sdk_web_url(std::string_view linknode_text, std::string_view name, std::string_view builtin);

// One exchange; the reply's MSG (null when absent). Errors: "客户端无法连接 SDK：{}",
// "SDK 返回 HTTP {code} {reason}", "SDK 响应不是有效 JSON", those of parse_sdk_reply.
Result<nlohmann::json> sdk_direct_request(HttpClient& client, const SdkDirectRequest& request);

// RES 0 (or 828, 829 when accepted) gives MSG. Errors: "SDK 返回格式错误：缺少 RES",
// "SDK 错误 {code}：{ERR or 请求未成功}".
Result<nlohmann::json> parse_sdk_reply(const nlohmann::json& reply, bool accept_828_829);

// The PayLimit exchange for an account name.
Result<nlohmann::json> query_pay_limit(const AccountSdkSettings& settings, std::string_view linknode_text,
                                       std::string_view account_name, HttpClient& client);

}  // namespace vornw::shell
