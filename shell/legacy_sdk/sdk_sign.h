#pragma once
// The account SDK's request bodies, signatures, address queries and the checks
// that run before a request is built.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/legacy_sdk/sdk_settings.h"
#include "shell/legacy_sdk/web_address.h"

namespace vornw::shell {

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);
// The first 14 digits of md5_hex: the account and ticket hashes.
std::string short_hash(std::string_view text);

// Whole seconds since 1970 by the injectable clock (0 before 1970).
std::uint64_t unix_seconds();

// A password given as 32 hexadecimal digits is an MD5 already (lower-cased);
// any other is hashed.
std::string password_hash(std::string_view password);

// Bodies, as JSON objects (written with sorted keys).
nlohmann::json build_sms_code_body(const AccountSdkSettings& s, std::string_view phone);
nlohmann::json build_phone_login_body(const AccountSdkSettings& s, std::string_view phone, std::string_view sms_code,
                                      std::string_view device_code, std::string_view inner_source);
nlohmann::json build_password_login_body(const AccountSdkSettings& s, std::string_view user_name,
                                         std::string_view password, std::string_view device_code,
                                         std::string_view inner_source, std::uint32_t key_number);
nlohmann::json build_partner_login_body(const AccountSdkSettings& s, std::string_view ticket,
                                        std::string_view device_code);
nlohmann::json build_pay_limit_body(const AccountSdkSettings& s, std::string_view account_name);

// The role query: `msg`, `sig`, `gameid`, `userid` appended to the address.
void build_role_query_url(const AccountSdkSettings& s, WebAddress& address, std::string_view account_id,
                          std::string_view game_id, std::uint64_t now_secs);
// The QQ or WeChat login page. Error: "不支持的第三方登录类型".
Result<std::string> third_party_login_url(const AccountSdkSettings& s, WebAddress address, std::string_view provider,
                                          std::string_view device_code, std::string_view inner_source,
                                          std::uint64_t now_secs);
// The registration or password page with `ctco` and `co`.
std::string assist_page_url(WebAddress address, std::string_view ct, std::string_view co);

// Error: "请输入有效的 11 位手机号".
Status validate_phone(std::string_view phone);
// The partner login text as "username|time|fcm|uid|token". Errors:
// "Pebble 回调字段不完整", "Pebble 回调格式无效".
Result<std::string> parse_login_ticket(std::string_view text);
// 1000 to 9999, from the MD5 of the clock's nanoseconds.
std::uint32_t login_key_number();

}  // namespace vornw::shell
