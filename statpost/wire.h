#pragma once
// The telemetry wire protocol: request bodies, signs, headers and replies.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "statpost/statpost.h"

namespace vornw::statpost {

// Request paths joined to the base URL by plain concatenation.
inline constexpr std::string_view kInitPath = "sdk_init";
inline constexpr std::string_view kReportPath = "auth/report";
inline constexpr std::string_view kLoginPath = "/auth/report";
inline constexpr std::string_view kLocationPath = "/vornw/user/location";
inline constexpr std::string_view kAccountEvent = "BI_ACCOUNT_PROPERTY";

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// The sign of the parts concatenated with nothing between them.
std::string sign_of(std::initializer_list<std::string_view> parts);

// Kind 1: record-form initialisation.
nlohmann::json init_record_body(const InitParams& params, const std::string& key);
// Kind 2: app-id initialisation.
nlohmann::json init_appid_body(const NewInitParams& params, const std::string& key);
// The properties of a record-form custom event made from its text: {} for an
// empty text, {"event_remark": text} for a text that is not a JSON object or null.
nlohmann::json record_event_properties(const std::string& text);
// Sets "guid", "role_id", "role_lv" and "uid" (a null value becomes an object;
// another kind than object throws the JSON library's type error).
void set_identity_members(nlohmann::json& properties, const std::string& guid,
                          const std::string& role_id, const std::string& role_lv,
                          const std::string& uid);
// Kind 3: record-form custom event (properties already prepared).
nlohmann::json record_event_body(const std::string& event_name, std::int64_t client_time,
                                 const InitParams& params, nlohmann::json properties,
                                 const std::string& key);
// Kind 4: JSON-form custom event (properties already prepared).
nlohmann::json json_event_body(const std::string& event_name, const std::string& account_id,
                               const std::string& client_time, nlohmann::json properties,
                               const std::string& key);
// Kind 5: account-property report.
nlohmann::json account_property_body(const std::string& account_id, const std::string& client_time,
                                     nlohmann::json properties, const std::string& key);
// Kind 6: login report.
nlohmann::json login_body(const std::string& client_time, nlohmann::json properties,
                          const std::string& key);
// Kind 7: device-location report.
nlohmann::json location_body(std::int32_t game_id, const std::string& channel,
                             const std::string& device_id, std::int32_t guid,
                             const std::string& user_location, std::int32_t client_time,
                             const std::string& key);

// Whether the body goes with an Authorization header (every body whose
// "event_name" is not the text "init").
bool needs_authorization(const nlohmann::json& body);
// The reply made when the transport failed before any byte arrived.
std::string synthesised_reply();

// A number read as a 32-bit integer: a boolean gives 0 or 1, a fraction is
// truncated toward zero, a value outside the range saturates (so only a true
// zero reads as 0). Another kind throws the JSON library's type error.
std::int32_t read_int32(const nlohmann::json& value);

struct Reply {
  std::int32_t res = 0;
  std::string err;  // when res is not 0
  std::string msg;  // when res is 0 and the message was wanted
};
// Reads a reply text strictly. Throws the JSON library's error for a text that
// does not parse, a missing or non-numeric "RES", a missing or non-text "ERR"
// on rejection, or (when `want_msg`) a missing or non-text "MSG" on acceptance.
Reply read_reply(const std::string& text, bool want_msg);

// Whether the text holds a C0 control character or DEL.
bool has_control_chars(std::string_view text);
// Whether the URL lies under the base URL (the base must be non-empty).
bool is_under_base(std::string_view url, std::string_view base);

}  // namespace vornw::statpost
