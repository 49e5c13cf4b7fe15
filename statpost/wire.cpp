/*
 * Builds the JSON bodies of the telemetry requests, signs them, and reads the replies. Each body
 * builder fills a JSON object and adds the MD5 of selected fields followed by the key; which
 * fields, and in what order, differs by kind. For a record-form event the properties are made from
 * text first, then given the identity members, then wrapped in the body. Objects are serialised
 * with sorted keys, so the order of assignments does not affect the text sent. The functions share
 * no mutable state.
 */
#include "statpost/wire.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>

#include "base/hex.h"

namespace vornw::statpost {

using nlohmann::json;

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest sets size to the digest length, 16 bytes for MD5, which becomes 32 digits. The
  // digest is raw binary and may hold zero bytes, so it is passed on with its length.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The order of the parts is part of the protocol, and numbers must already be decimal text. For
// example {"ev", "-5", "k123"} hashes "ev-5k123".
std::string sign_of(std::initializer_list<std::string_view> parts) {
  std::string input;
  for (auto part : parts) input.append(part);
  return md5_hex(input);
}

namespace {

// The members both initialisation forms share: the device, the account and
// the fixed resource texts.
template <class Params>
json init_body(const Params& p) {
  json body = json::object();
  body["account_id"] = p.account_id;
  body["app_version"] = p.app_version;
  body["channel"] = p.channel;
  // Keeps the type of the record's field: a JSON number from InitParams, a text from
  // NewInitParams.
  body["client_time"] = p.client_time;
  body["device_id"] = p.device_id;
  body["device_model"] = p.device_model;
  // The record's own disk and ram are not read, so setting them does not change the body.
  body["disk"] = "30/200";
  body["event_name"] = p.event_name;
  body["install_time"] = p.install_time;
  body["manufacturer"] = p.manufacturer;
  body["os"] = p.os;
  body["os_version"] = p.os_version;
  body["ram"] = "1.2/4";
  body["report_server"] = 1;
  body["sdk_version"] = p.sdk_version;
  return body;
}

// The members every report body has.
json report_body(const std::string& event_name, json client_time, json properties, std::string sign) {
  json body = json::object();
  body["client_time"] = std::move(client_time);
  body["event_name"] = event_name;
  body["properties"] = std::move(properties);
  body["sign"] = std::move(sign);
  return body;
}

}  // namespace

json init_record_body(const InitParams& p, const std::string& key) {
  json body = init_body(p);
  body["game_id"] = p.game_id;
  body["normal_account"] = p.account_id;
  // This form signs the time as well; the app-id form below leaves it out.
  body["sign"] = sign_of({std::to_string(p.game_id), p.channel, p.device_id, p.event_name,
                          std::to_string(p.client_time), key});
  return body;
}

json init_appid_body(const NewInitParams& p, const std::string& key) {
  json body = init_body(p);
  body["appid"] = p.appid;
  body["sign"] = sign_of({p.appid, p.channel, p.device_id, p.event_name, key});
  return body;
}

json record_event_properties(const std::string& text) {
  if (text.empty()) return json::object();
  // With exceptions off, a text that does not parse comes back as a discarded value, which the
  // next test catches. Arrays, numbers and other non-object values are wrapped as text too, so
  // "[1]" gives {"event_remark": "[1]"}. Null passes through unchanged.
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) {
    return json{{"event_remark", text}};
  }
  return parsed;
}

void set_identity_members(json& properties, const std::string& guid, const std::string& role_id,
                          const std::string& role_lv, const std::string& uid) {
  // This first assignment turns a null value into an object and throws for an array or a scalar.
  // Members of the same names already in the properties are overwritten.
  properties["guid"] = guid;
  properties["role_id"] = role_id;
  properties["role_lv"] = role_lv;
  properties["uid"] = uid;
}

json record_event_body(const std::string& event_name, std::int64_t client_time,
                       const InitParams& params, json properties, const std::string& key) {
  // The sign covers the event name, the decimal time and the key, but not the properties.
  json body = report_body(event_name, client_time, std::move(properties),
                          sign_of({event_name, std::to_string(client_time), key}));
  body["account_id"] = params.account_id;
  body["normal_account"] = params.account_id;
  body["zone_offset"] = 8;
  return body;
}

json json_event_body(const std::string& event_name, const std::string& account_id,
                     const std::string& client_time, json properties, const std::string& key) {
  // The time is sent but not signed here, unlike in the record form.
  json body = report_body(event_name, client_time, std::move(properties), sign_of({event_name, key}));
  body["account_id"] = account_id;
  body["zone_offset"] = 8;
  return body;
}

json account_property_body(const std::string& account_id, const std::string& client_time,
                           json properties, const std::string& key) {
  return json_event_body(std::string(kAccountEvent), account_id, client_time, std::move(properties),
                         key);
}

// Shares its event name and sign with the account-property report, but goes straight to
// report_body and so has no "account_id" or "zone_offset".
json login_body(const std::string& client_time, json properties, const std::string& key) {
  return report_body(std::string(kAccountEvent), client_time, std::move(properties),
                     sign_of({kAccountEvent, key}));
}

// Has no "event_name", so needs_authorization gives true for it.
json location_body(std::int32_t game_id, const std::string& channel, const std::string& device_id,
                   std::int32_t guid, const std::string& user_location, std::int32_t client_time,
                   const std::string& key) {
  json body = json::object();
  body["channel"] = channel;
  body["client_time"] = client_time;
  body["device_id"] = device_id;
  body["game_id"] = game_id;
  body["guid"] = guid;
  body["sign"] = sign_of({std::to_string(game_id), channel, device_id, std::to_string(guid),
                          user_location, std::to_string(client_time), key});
  body["user_location"] = user_location;
  return body;
}

bool needs_authorization(const json& body) {
  if (!body.is_object()) return true;
  auto it = body.find("event_name");
  // The type check must come before get_ref, which throws for a value that is not text.
  if (it == body.end() || !it->is_string()) return true;
  return it->get_ref<const std::string&>() != "init";
}

// Has the shape of a server's rejection, so read_reply turns it into res -1 with the ERR text.
std::string synthesised_reply() {
  return json{{"ERR", "report server timeout ."}, {"RES", -1}}.dump();
}

std::int32_t read_int32(const json& value) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // Must be tested first, because is_number_integer is true for unsigned values too. Read as
  // signed, 18446744073709551615 would become -1 instead of saturating at the upper limit.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v > hi) return hi;
    if (v < lo) return lo;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    double v = std::trunc(value.get<double>());
    // NaN fails both range comparisons and would reach the cast, whose result would be undefined.
    // Giving the upper limit also keeps it from reading as 0.
    if (std::isnan(v)) return hi;
    if (v >= static_cast<double>(hi)) return hi;
    if (v <= static_cast<double>(lo)) return lo;
    return static_cast<std::int32_t>(v);
  }
  // Booleans convert; every other kind throws the library's type error.
  return value.get<std::int32_t>();
}

Reply read_reply(const std::string& text, bool want_msg) {
  const json reply = json::parse(text);
  Reply out;
  // Read first because it decides which other member is required. at() throws for a missing member
  // and for a reply that is not an object.
  out.res = read_int32(reply.at("RES"));
  if (out.res != 0) {
    out.err = reply.at("ERR").get<std::string>();
  } else if (want_msg) {
    out.msg = reply.at("MSG").get<std::string>();
  }
  return out;
}

bool has_control_chars(std::string_view text) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool is_under_base(std::string_view url, std::string_view base) {
  // Every text starts with an empty prefix, hence the separate test for an empty base. The
  // comparison is by bytes, so a slash at the end of the base is what marks the end of the host
  // name.
  return !base.empty() && url.starts_with(base) && !has_control_chars(url);
}

}  // namespace vornw::statpost
