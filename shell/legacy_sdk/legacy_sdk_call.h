#pragma once
// The body of `legacy_sdk_call`: the preparation every call runs (source.cfg,
// the device id, linknode.cfg, the client), then one of the nine operations.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/legacy_sdk/sdk_settings.h"
#include "shell/records/argument_records.h"
#include "shell/records/reply_records.h"

namespace vornw::shell {

// A text value as it is, a number as its decimal text; else empty.
std::string payload_text(const nlohmann::json& payload, std::string_view key);

// The reply, or one error text; a failure is logged as
// `sdk.direct.failed`. Errors: those of the preparation, "不支持的 SDK 操作：{}",
// "缺少参数：{}", "请输入 6 位短信验证码", "Pebble 渠道未配置专用角色查询，不允许使用官服账号查询角色。",
// "不支持的账号页面", "第三方登录类型无效", "第三方授权失败，请重新登录",
// "第三方回调票据格式错误", and those of the builders and the transport.
Result<LegacySdkReply> legacy_sdk_call(const AccountSdkSettings& settings, const Request& request);

}  // namespace vornw::shell
