/*
 * Carries one exchange with the account SDK from address to result. The address comes from the
 * link-node text or the built-in table and must be HTTP(S); the request goes out with or without a
 * JSON body, and the reply is reduced to its MSG value or an error text. Failures are judged in a
 * fixed order: transport, HTTP status, JSON syntax, then the RES code. query_pay_limit chains
 * these steps using a client that the caller has already built.
 */
#include "shell/legacy_sdk/sdk_transport.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/http_status.h"
#include "base/monotonic_clock.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_sdk/sdk_sign.h"

namespace vornw::shell {
namespace {

// A JSON integer in the signed 64-bit range, or a decimal text with an
// optional sign and nothing else.
std::optional<std::int64_t> read_res(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("RES");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // The JSON library can hold integers as unsigned, and converting one above INT64_MAX would
    // wrap to a negative code, so such a value is refused first.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return it->get<std::int64_t>();
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The one sign allowed is already gone, so a second one is refused here: "+-5" leaves "-5",
  // which is not all digits. A lone sign leaves nothing and fails too.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read as the magnitude with the sign, so INT64_MIN fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The text is all digits by now, so an error here means the number does not fit 64 bits, as with
  // 18446744073709551616.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // A negative number may reach 2^63, one more than INT64_MAX. Subtracting from an unsigned 0
    // wraps instead of overflowing, so "-9223372036854775808" becomes INT64_MIN.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A numeric ERR is written out as text. Any other kind gives an empty string, which
// parse_sdk_reply replaces with its general message.
std::string err_text(const nlohmann::json& reply) {
  auto it = reply.find("ERR");
  if (it == reply.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

}  // namespace

Result<HttpClient> build_sdk_client(const AccountSdkSettings& settings) {
  return HttpClient::build({.connect_timeout = settings.connect_timeout,
                            .total_timeout = settings.timeout,
                            .user_agent = "Vorn.net/1.0",
                            .redirects = RedirectRule::same_host_https});
}

std::string sdk_builtin_url(const AccountSdkSettings& s, std::string_view name) {
  struct Entry {
    std::string_view name;
    int base;  // 0 service, 1 role query, 2 pages
    std::string_view path;
  };
  static constexpr Entry kEntries[] = {
      {"Captcha", 0, "sdk/MeXg2bp"},
      {"CaptchaLogin", 0, "sdk/v2/captcha.login"},
      {"NormalLogin", 0, "sdk/v2/normal.login"},
      {"CheckPebbleTokenUrl", 0, "sdk/mini/client/usrlogin.pebble"},
      {"WxQQLogin", 0, "sdk/snsLogin"},
      {"PayLimit", 0, "sdk/checkoutpaylimit"},
      {"RoleQuery", 1, "api/query/role"},
      {"RegetPassword", 2, "views/rspassword.jsp"},
      {"Register", 2, "passport/views/register.jsp"},
  };
  for (const auto& e : kEntries) {
    if (e.name != name) continue;
    const std::string& base = e.base == 0 ? s.sdk_base_url : e.base == 1 ? s.role_query_base_url : s.pages_base_url;
    // Nothing is put between the two parts, so the base must end in '/'. Names are compared with
    // case, and an unknown one gives an empty string.
    return base + std::string(e.path);
  }
  return {};
}

Result<WebAddress> read_sdk_web_url(std::string_view linknode_text, std::string_view name, std::string_view builtin) {
  std::string text(builtin);
  // An entry in the WebUrl section wins over the built-in address, but an empty entry counts as
  // absent.
  if (auto value = ini_lookup(linknode_text, "WebUrl", name); value && !value->empty()) text = *value;
  auto address = WebAddress::parse(text);
  if (!address) return fail(fmt::format("linknode.cfg {} 地址无效", name));
  const std::string scheme = address->scheme();
  // Configured and built-in addresses pass the same check, so another scheme or a missing host
  // stops here, before any request is made.
  if ((scheme != "http" && scheme != "https") || address->host().empty())
    return fail(fmt::format("linknode.cfg {} 必须是 HTTP(S) 地址", name));
  return address;
}

Result<nlohmann::json> sdk_direct_request(HttpClient& client, const SdkDirectRequest& request) {
  const std::string endpoint = request.address.endpoint_text();
  // The monotonic clock keeps elapsed_ms right when the system time is changed during the
  // exchange.
  const auto started = monotonic_now();
  nlohmann::json inner_source = nullptr;
  // InnerSource is the one body field that goes into the log; account names, password hashes and
  // signatures stay out. It is logged as null when there is no body or no such field.
  if (request.body && request.body->contains("InnerSource")) inner_source = (*request.body)["InnerSource"];
  write_log(DiagnosticLogLevel::Info, "sdk.direct.request", "客户端直连 SDK。",
            nlohmann::json{{"endpoint", endpoint},
                           {"method", request.body ? "POST" : "GET"},
                           {"inner_source", inner_source},
                           {"transport", "client-direct"}});
  HttpRequest http{.url = request.address.full_text()};
  if (request.body) {
    // By default dump throws on text that is not valid UTF-8; the replace handler writes a
    // substitute character, so such input raises no exception here.
    http.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    http.headers.push_back("Content-Type: application/json");
  }
  auto response = client.send(http);
  if (!response) return fail("客户端无法连接 SDK：" + response.error());
  // A reply cut short is a transport failure too: what came of it is never judged.
  if (response->read_error) return fail("客户端无法连接 SDK：" + *response->read_error);
  // Tested before parsing, so an HTML error page is reported by its HTTP status and not as invalid
  // JSON.
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("SDK 返回 HTTP {} {}", response->status, http_reason_phrase(static_cast<int>(response->status))));
  // The last argument turns exceptions off; a syntax error yields a discarded value, which the
  // next line tests.
  nlohmann::json reply = nlohmann::json::parse(response->body, nullptr, false);
  if (reply.is_discarded()) return fail("SDK 响应不是有效 JSON");
  nlohmann::json res = nullptr;
  // Logged as received and before it is judged, so refused requests leave their code in the log
  // too.
  if (reply.is_object() && reply.contains("RES")) res = reply["RES"];
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - started).count();
  write_log(DiagnosticLogLevel::Info, "sdk.direct.response", "SDK 直连请求完成。",
            nlohmann::json{{"endpoint", endpoint},
                           {"http_status", response->status},
                           {"res", res},
                           {"elapsed_ms", elapsed}});
  return parse_sdk_reply(reply, request.accept_828_829);
}

Result<nlohmann::json> parse_sdk_reply(const nlohmann::json& reply, bool accept_828_829) {
  const auto code = read_res(reply);
  if (!code) return fail("SDK 返回格式错误：缺少 RES");
  // All accepted codes return just MSG, so the caller cannot tell 828 or 829 from 0 by the code. A
  // missing MSG is still a success and gives JSON null.
  if (*code == 0 || (accept_828_829 && (*code == 828 || *code == 829))) {
    auto it = reply.find("MSG");
    return it == reply.end() ? nlohmann::json(nullptr) : *it;
  }
  std::string err = err_text(reply);
  if (err.empty()) err = "请求未成功";
  // For example, RES "-3" with ERR 12 gives "SDK 错误 -3：12".
  return fail(fmt::format("SDK 错误 {}：{}", *code, err));
}

Result<nlohmann::json> query_pay_limit(const AccountSdkSettings& settings, std::string_view linknode_text,
                                       std::string_view account_name, HttpClient& client) {
  auto address = read_sdk_web_url(linknode_text, "PayLimit", sdk_builtin_url(settings, "PayLimit"));
  if (!address) return fail(address.error());
  // The final true makes 828 and 829 count as success for this query.
  return sdk_direct_request(client, {std::move(*address), build_pay_limit_body(settings, account_name), true});
}

}  // namespace vornw::shell
