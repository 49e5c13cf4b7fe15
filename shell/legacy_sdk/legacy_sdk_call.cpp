/*
 * Runs one account operation chosen by name, from a loosely typed JSON payload to a typed reply or
 * one error text. legacy_sdk_call goes through run_call to prepare, which gathers config, device
 * id, address overrides and HTTP client into a Call; run_operation then works on that Call. Apart
 * from the third-party login, an operation that talks to the service checks its payload, resolves
 * an address, builds the request and ends in send_and_complete, while one that only yields a page
 * address returns without sending. The reply inside the Call is filled step by step, and a failure
 * that ends the call drops it whole.
 */
#include "shell/legacy_sdk/legacy_sdk_call.h"

#include <vector>

#include "base/utf.h"
#include "platform/atomic_file.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/config_text.h"
#include "shell/legacy_paths/device_id.h"
#include "shell/legacy_paths/program_dirs.h"
#include "shell/legacy_sdk/sdk_sign.h"
#include "shell/legacy_sdk/sdk_transport.h"
#include "shell/source_config/source_config.h"

namespace vornw::shell {
namespace {

using nlohmann::json;

// Everything one call works with, made afresh by prepare. The client serves both the main request
// and the pay-limit follow-up, and reply starts with the device and source values already set.
struct Call {
  SourceConfig source;
  std::string device_id;
  std::string linknode;
  HttpClient client;
  AccountSdkSettings settings;
  LegacySdkReply reply;
};

// Only the emptiness test trims; the value comes back with its blanks, so " alice " stays " alice
// " and callers that want it trimmed do that themselves. A value of an unsupported type counts as
// missing, because payload_text turns it into empty text.
Result<std::string> payload_required(const json& payload, std::string_view key) {
  std::string value = payload_text(payload, key);
  if (trim_unicode(value).empty()) return fail("缺少参数：" + std::string(key));
  return value;
}

// The same name is the key looked up in linknode.cfg and the selector of the built-in address used
// when the file gives none.
Result<WebAddress> address_of(const Call& call, std::string_view name) {
  return read_sdk_web_url(call.linknode, name, sdk_builtin_url(call.settings, name));
}

// A directory or file that can't be read gives empty text, which means no overrides; it does not
// fail the call.
std::string read_linknode() {
  auto dir = program_dir();
  if (!dir) return {};
  auto bytes = platform::read_file(*dir / "linknode.cfg");
  return bytes ? decode_config_text(*bytes) : std::string();
}

Result<Call> prepare(const AccountSdkSettings& settings) {
  auto source = read_source_config();
  if (!source) return fail(source.error());
  auto device = device_id_get(std::nullopt);
  if (!device) return fail(device.error());
  // Checked here because read_linknode would take the same failure for a file without overrides.
  auto dir = program_dir();
  if (!dir) return fail(dir.error());
  std::string linknode = read_linknode();
  auto client = build_sdk_client(settings);
  if (!client) return fail(client.error());
  LegacySdkReply reply;
  // These are copies, taken before source and device are moved into the Call below; in the reverse
  // order the reply would read moved-from values.
  reply.device_code = *device;
  reply.inner_source = source->inner_source;
  reply.netbar = source->netbar;
  return Call{std::move(*source), std::move(*device), std::move(linknode), std::move(*client), settings,
              std::move(reply)};
}

// Sends a request and completes the reply: msg, ticket_hash and, after a
// login, the pay-limit follow-up for `follow_up_name`.
Result<LegacySdkReply> send_and_complete(Call& call, SdkDirectRequest request, std::optional<std::string> follow_up_name) {
  auto msg = sdk_direct_request(call.client, request);
  if (!msg) return fail(msg.error());
  call.reply.msg = *msg;
  // AccessToken wins, and Token counts when AccessToken is missing or empty:
  // {"AccessToken":"","Token":"abc"} hashes "abc". With neither, the reply ends at msg and no
  // follow-up is sent, even if a name was given.
  std::string token = payload_text(*msg, "AccessToken");
  if (token.empty()) token = payload_text(*msg, "Token");
  if (token.empty()) return call.reply;
  call.reply.ticket_hash = short_hash(token);
  if (follow_up_name) {
    // The login has already succeeded here, so a failed follow-up is only logged and profile stays
    // unset.
    auto profile = query_pay_limit(call.settings, call.linknode, *follow_up_name, call.client);
    if (profile)
      call.reply.profile = *profile;
    else
      write_log(DiagnosticLogLevel::Warning, "sdk.direct.profile", "登录已完成，但账号信息查询失败，角色信息可能不可用。",
                json{{"error", profile.error()}});
  }
  return call.reply;
}

// Sends no login request: the identity comes from the callback token, cut at each bar into rcode,
// ticket and an optional username.
Result<LegacySdkReply> run_third_party(Call& call, const json& payload) {
  auto provider = payload_required(payload, "provider");
  if (!provider) return fail(provider.error());
  if (*provider != "wechat" && *provider != "qq") return fail("第三方登录类型无效");
  // This rcode may be absent and serves only to refuse; the reply's rcode is the first piece of
  // the callback token.
  const std::string rcode = payload_text(payload, "rcode");
  if (rcode == "access_denied" || rcode == "server_busy" || rcode == "invalid_callback")
    return fail("第三方授权失败，请重新登录");
  auto ticket_text = payload_required(payload, "callback_token");
  if (!ticket_text) return fail(ticket_text.error());
  std::vector<std::string> pieces;
  std::string_view rest = *ticket_text;
  // The last piece has no bar after it, so it is stored before the loop ends. Empty pieces are
  // kept to hold the positions: "a| |c" gives "a", "" and "c", and the blank ticket is then
  // refused instead of "c" sliding into its place.
  while (true) {
    const std::size_t bar = rest.find('|');
    pieces.emplace_back(trim_unicode(rest.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty()) return fail("第三方回调票据格式错误");
  call.reply.ticket = pieces[1];
  call.reply.rcode = pieces[0];
  // Derived from the ticket, so the same provider and ticket give the same id: wechat with "T1"
  // becomes "wechat-ce499dea30cfce".
  call.reply.account_id = *provider + "-" + short_hash(pieces[1]);
  // Pieces after the third are ignored. Without a third one the reply carries an empty username
  // and the account query is skipped.
  const std::string username = pieces.size() >= 3 ? pieces[2] : std::string();
  call.reply.username = username;
  if (!username.empty()) {
    // A failure here leaves msg unset but keeps the authorization, as with the follow-up of a
    // login.
    auto msg = query_pay_limit(call.settings, call.linknode, username, call.client);
    if (msg)
      call.reply.msg = *msg;
    else
      write_log(DiagnosticLogLevel::Warning, "sdk.direct.profile", "授权已完成，但账号信息查询失败。",
                json{{"error", msg.error()}});
  }
  return call.reply;
}

// Names match exactly, so "SMS" is unknown. Required payload fields are tested before the address
// is resolved, so a missing field is reported ahead of a bad override.
Result<LegacySdkReply> run_operation(Call& call, const std::string& op, const json& payload) {
  const AccountSdkSettings& s = call.settings;
  if (op == "sms") {
    auto phone = payload_required(payload, "phone");
    if (!phone) return fail(phone.error());
    if (auto ok = validate_phone(*phone); !ok) return fail(ok.error());
    auto address = address_of(call, "Captcha");
    if (!address) return fail(address.error());
    return send_and_complete(call, {std::move(*address), build_sms_code_body(s, *phone)}, std::nullopt);
  }
  if (op == "pebble") {
    auto text = payload_required(payload, "login_result");
    if (!text) return fail(text.error());
    auto ticket = parse_login_ticket(*text);
    if (!ticket) return fail(ticket.error());
    // The reply gets the parsed ticket, not the payload's text.
    call.reply.login_result = *ticket;
    auto address = address_of(call, "CheckPebbleTokenUrl");
    if (!address) return fail(address.error());
    return send_and_complete(call, {std::move(*address), build_partner_login_body(s, *ticket, call.device_id)},
                             std::nullopt);
  }
  if (op == "phone") {
    auto phone = payload_required(payload, "phone");
    if (!phone) return fail(phone.error());
    auto code = payload_required(payload, "sms_code");
    if (!code) return fail(code.error());
    // Both fields must be present before either is judged, and the phone is judged first: with
    // "2380013800" and "12a" the error names the phone.
    if (auto ok = validate_phone(*phone); !ok) return fail(ok.error());
    // Exactly six ASCII digits and no trimming, so "12345 " fails although it is six bytes long.
    bool digits = code->size() == 6;
    for (char c : *code) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fail("请输入 6 位短信验证码");
    auto address = address_of(call, "CaptchaLogin");
    if (!address) return fail(address.error());
    return send_and_complete(
        call, {std::move(*address), build_phone_login_body(s, *phone, *code, call.device_id, call.source.inner_source)},
        payload_text(payload, "phone"));
  }
  if (op == "roles") {
    // Tested before the payload, so a partner channel gets this refusal even without an
    // account_id. " PEBBLE " matches too.
    if (ascii_iequals(trim_unicode(call.source.source_type), "pebble"))
      return fail("Pebble 渠道未配置专用角色查询，不允许使用官服账号查询角色。");
    auto account_id = payload_required(payload, "account_id");
    if (!account_id) return fail(account_id.error());
    auto game_id = payload_required(payload, "game_id");
    if (!game_id) return fail(game_id.error());
    const std::uint64_t now_secs = unix_seconds();
    auto address = address_of(call, "RoleQuery");
    if (!address) return fail(address.error());
    // Puts the query into the address itself; the request then has no body and goes out as a GET.
    build_role_query_url(s, *address, *account_id, *game_id, now_secs);
    return send_and_complete(call, {std::move(*address), std::nullopt}, std::nullopt);
  }
  if (op == "sns-url") {
    auto provider = payload_required(payload, "provider");
    if (!provider) return fail(provider.error());
    auto address = address_of(call, "WxQQLogin");
    if (!address) return fail(address.error());
    // The provider is known only to be non-blank here; whether it is a supported one is decided by
    // this call.
    auto url = third_party_login_url(s, std::move(*address), *provider, call.device_id, call.source.inner_source,
                                     unix_seconds());
    if (!url) return fail(url.error());
    call.reply.url = *url;
    return call.reply;
  }
  if (op == "profile") {
    auto username = payload_required(payload, "username");
    if (!username) return fail(username.error());
    auto address = address_of(call, "PayLimit");
    if (!address) return fail(address.error());
    // The username keeps its blanks here, unlike in the password login.
    return send_and_complete(call, {std::move(*address), build_pay_limit_body(s, *username), true}, std::nullopt);
  }
  if (op == "password") {
    auto username = payload_required(payload, "username");
    if (!username) return fail(username.error());
    const std::string name(trim_unicode(*username));
    auto password = payload_required(payload, "password");
    if (!password) return fail(password.error());
    const std::uint32_t key = login_key_number();
    auto address = address_of(call, "NormalLogin");
    if (!address) return fail(address.error());
    // The follow-up takes the trimmed name as well, so both requests ask for one account: " alice
    // " is "alice" in each. The password goes in untrimmed.
    return send_and_complete(
        call,
        {std::move(*address),
         build_password_login_body(s, name, *password, call.device_id, call.source.inner_source, key)},
        std::string(trim_unicode(payload_text(payload, "username"))));
  }
  if (op == "assist-url") {
    // A missing kind is empty text and falls through to the unsupported-page error, not to the
    // missing-field one.
    const std::string kind = payload_text(payload, "kind");
    std::string_view page;
    if (kind == "register")
      page = "Register";
    else if (kind == "forgot-password")
      page = "RegetPassword";
    else
      return fail("不支持的账号页面");
    auto address = address_of(call, page);
    if (!address) return fail(address.error());
    call.reply.url = assist_page_url(std::move(*address), call.source.ct, call.source.co);
    return call.reply;
  }
  if (op == "third-party") return run_third_party(call, payload);
  return fail("不支持的 SDK 操作：" + op);
}

// Preparation comes before the operation name is looked at, so an unknown name is reported only
// once preparation has succeeded.
Result<LegacySdkReply> run_call(const AccountSdkSettings& settings, const Request& request) {
  auto call = prepare(settings);
  if (!call) return fail(call.error());
  return run_operation(*call, request.operation, request.payload);
}

}  // namespace

// Used on service replies as well as on payloads, so the object check matters for a msg of another
// shape. Null, booleans, arrays and objects read as absent.
std::string payload_text(const json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// The single place where a failed call is logged, whichever step failed. The entry holds the
// operation and the error but not the payload, which may contain a password or a code.
Result<LegacySdkReply> legacy_sdk_call(const AccountSdkSettings& settings, const Request& request) {
  auto result = run_call(settings, request);
  if (!result)
    write_log(DiagnosticLogLevel::Warning, "sdk.direct.failed", "SDK 直连请求失败。",
              json{{"operation", request.operation}, {"error", result.error()}});
  return result;
}

}  // namespace vornw::shell
