/*
 * Turns login, SMS, payment-limit and role-query inputs into JSON bodies or query strings that
 * carry an MD5 signature. Each signature hashes chosen fields joined by cat with a secret from the
 * settings at the end, so which fields go in, and in what order, must match what the service
 * computes. The secrets enter only the hash. The builders take their arguments as given: checking
 * a phone number or normalising a partner ticket is a separate call made beforehand.
 */
#include "shell/legacy_sdk/sdk_sign.h"

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <vector>

#include "base/clock.h"
#include "base/hex.h"
#include "base/utf.h"
#include "shell/records/served_game.h"

namespace vornw::shell {
namespace {

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// Keeps empty pieces, so "a||c" gives "a", "" and "c"; parse_login_ticket relies on this to notice
// an empty field. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

}  // namespace

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string short_hash(std::string_view text) { return md5_hex(text).substr(0, 14); }

std::uint64_t unix_seconds() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The length is counted in bytes. Lower-casing a ready-made digest makes both spellings give the
// same Password and the same Sign.
std::string password_hash(std::string_view password) {
  const bool hex = password.size() == 32 && is_hex_text(password);
  return hex ? ascii_lower(password) : md5_hex(password);
}

nlohmann::json build_sms_code_body(const AccountSdkSettings& s, std::string_view phone) {
  // PHONELOGIN is both sent as SType and hashed, so the two literals have to change together.
  return {{"MerId", s.merchant_id},
          {"MobileStr", phone},
          {"SType", "PHONELOGIN"},
          {"Sign", md5_hex(cat({s.merchant_id, phone, "PHONELOGIN", s.signing_key}))}};
}

nlohmann::json build_phone_login_body(const AccountSdkSettings& s, std::string_view phone, std::string_view sms_code,
                                      std::string_view device_code, std::string_view inner_source) {
  // The game id is hashed here although the body does not carry it, while InnerSource is sent but
  // not hashed.
  return {{"MerId", s.merchant_id},
          {"Phone", phone},
          {"Captcha", sms_code},
          {"DeviceCode", device_code},
          {"Sign", md5_hex(cat({s.merchant_id, phone, device_code, kServedGameId, s.signing_key}))},
          {"InnerSource", inner_source}};
}

nlohmann::json build_password_login_body(const AccountSdkSettings& s, std::string_view user_name,
                                         std::string_view password, std::string_view device_code,
                                         std::string_view inner_source, std::uint32_t key_number) {
  // Hashed once, so that the Password field and the signature hold the same text.
  const std::string hash = password_hash(password);
  // The key number is sent as a JSON number but signed as decimal text: 6787 enters the hash as
  // four characters.
  const std::string key = std::to_string(key_number);
  return {{"MerId", s.merchant_id},
          {"AccountName", user_name},
          {"Password", hash},
          {"Key", key_number},
          {"DeviceCode", device_code},
          {"Sign", md5_hex(cat({s.merchant_id, user_name, hash, key, device_code, kServedGameId, s.signing_key}))},
          {"GameID", kServedGameNumber},
          {"InnerSource", inner_source}};
}

nlohmann::json build_partner_login_body(const AccountSdkSettings& s, std::string_view ticket,
                                        std::string_view device_code) {
  return {{"MerId", s.merchant_id},
          {"LoginResult", ticket},
          {"DeviceCode", device_code},
          {"Sign", md5_hex(cat({s.merchant_id, ticket, device_code, s.signing_key}))}};
}

// MerId is sent but not signed. The account name is signed and sent exactly as given, spaces
// included.
nlohmann::json build_pay_limit_body(const AccountSdkSettings& s, std::string_view account_name) {
  return {{"MerId", s.merchant_id},
          {"AccountName", account_name},
          {"Sign", md5_hex(cat({account_name, s.signing_key}))}};
}

void build_role_query_url(const AccountSdkSettings& s, WebAddress& address, std::string_view account_id,
                          std::string_view game_id, std::uint64_t now_secs) {
  // One text serves both msg and the signature, so the two cannot differ. This query is signed
  // with its own secret, and gameid and userid stay outside the hash.
  const std::string msg = std::to_string(now_secs);
  address.append_query_pair("msg", msg);
  address.append_query_pair("sig", md5_hex(cat({"msg=", msg, "&sec=", s.role_query_key})));
  address.append_query_pair("gameid", game_id);
  address.append_query_pair("userid", account_id);
}

// The address is taken by value, so the pairs are added to a copy and the caller can use its own
// again.
Result<std::string> third_party_login_url(const AccountSdkSettings& s, WebAddress address, std::string_view provider,
                                          std::string_view device_code, std::string_view inner_source,
                                          std::uint64_t now_secs) {
  std::string_view type;
  if (provider == "wechat")
    type = "wx";
  else if (provider == "qq")
    type = "qq";
  else
    return fail("不支持的第三方登录类型");
  const std::string ts = std::to_string(now_secs);
  address.append_query_pair("merid", s.merchant_id);
  address.append_query_pair("sns", type);
  address.append_query_pair("rcode", device_code);
  address.append_query_pair("innersource", inner_source);
  // The hash takes the device code before the type, although the query lists sns before rcode; the
  // two orders are independent.
  address.append_query_pair("sign", md5_hex(cat({s.merchant_id, device_code, type, ts, s.signing_key})));
  address.append_query_pair("ts", ts);
  return address.full_text();
}

std::string assist_page_url(WebAddress address, std::string_view ct, std::string_view co) {
  address.append_query_pair("ctco", ct);
  address.append_query_pair("co", co);
  return address.full_text();
}

Status validate_phone(std::string_view phone) {
  // The length test comes first, so front() is not reached on an empty view.
  bool ok = phone.size() == 11 && phone.front() == '1';
  for (char c : phone) ok = ok && c >= '0' && c <= '9';
  if (!ok) return fail("请输入有效的 11 位手机号");
  return {};
}

Result<std::string> parse_login_ticket(std::string_view text) {
  // One '&' anywhere selects the key=value form; without it the text must already be in the joined
  // form.
  if (text.find('&') != std::string_view::npos) {
    std::map<std::string, std::string> values;
    for (std::string_view piece : split(text, '&')) {
      // Cutting at the first '=' lets a value contain more of them: "token=ab==" keeps "ab==".
      // Pieces without any '=' are skipped.
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      // A later pair with the same key replaces an earlier one.
      values[ascii_lower(trim_unicode(piece.substr(0, eq)))] = std::string(trim_unicode(piece.substr(eq + 1)));
    }
    std::string joined;
    // This list fixes the output order whatever the input order was, and keys outside it are
    // dropped. A missing field and an empty one fail alike.
    for (const char* key : {"username", "time", "fcm", "uid", "token"}) {
      auto it = values.find(key);
      if (it == values.end() || it->second.empty()) return fail("Pebble 回调字段不完整");
      if (!joined.empty()) joined += '|';
      joined += it->second;
    }
    return joined;
  }
  const auto pieces = split(text, '|');
  // Exactly five non-empty pieces pass, and the text is then returned unchanged, without trimming.
  if (pieces.size() != 5) return fail("Pebble 回调格式无效");
  for (auto p : pieces)
    if (p.empty()) return fail("Pebble 回调格式无效");
  return std::string(text);
}

std::uint32_t login_key_number() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  const std::string digest = md5_hex(std::to_string(nanos < 0 ? 0 : nanos));
  std::uint32_t value = 0;
  // Eight hexadecimal digits fill 32 bits exactly, so value cannot overflow. The remainder is 0 to
  // 8999, and adding 1000 gives 1000 to 9999. A clock before 1970 hashes "0": 0xcfcd2084 leaves
  // 5916, so the result is 6916.
  for (char c : digest.substr(0, 8)) {
    const int digit = hex_value(c);
    if (digit < 0) return 1001;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value % 9000 + 1000;
}

}  // namespace vornw::shell
