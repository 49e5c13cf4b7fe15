#pragma once
// Telemetry requests through the curl program: one POST of a JSON body, the
// program's standard output being the reply, and the reply check.
//
// Nothing secret reaches curl's command line, where every local user can read
// it: the Authorization header and the body travel on standard input as a
// config ("-K -"), "-q" comes first so that a user's .curlrc can add neither
// "verbose" (which would copy the header into the error text) nor a proxy, and
// the address is given with "--url".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vornw::shell {

inline constexpr const char* kCurlMissingText = "未找到 curl，请确认系统 PATH 可访问 curl。";
inline constexpr const char* kLeavingText = "程序正在退出，事件保留在本地缓存。";

// Posts the body (compact JSON, keys in byte order) to the URL, with the header
// "Authorization:BEARER<token>" when a token is given. Probes the program with
// "--version" on every call. Gives the reply text (standard output as UTF-8).
// Errors: "未找到 curl，请确认系统 PATH 可访问 curl。", "启动 telemetry curl 失败: {}",
// "telemetry curl 失败，退出码 Some({}): {}" (the exit code and standard error),
// "程序正在退出，事件保留在本地缓存。" once the program is leaving (a post under
// way is ended, no new one starts).
Result<std::string> post_json_with_curl(std::string_view url, const nlohmann::json& body,
                                        std::optional<std::string_view> token);

// The reply as JSON when its `RES` is the JSON whole number 0. Errors:
// "解析 telemetry 响应失败: {}", the reply's string `ERR`, or
// "telemetry server returned non-zero RES".
Result<nlohmann::json> parse_server_response(std::string_view reply);

// The curl program: "curl" in the program folder, then in the system folders
// (/usr/bin, /bin), then in the folders of PATH; none when there is none.
std::optional<std::filesystem::path> find_curl();

// The standard-input config that carries the header and the body.
std::string curl_config_text(std::string_view body, std::optional<std::string_view> token);

// From now on no post runs: the one under way is ended and later ones fail at
// once, so the commands keep their reports in data.db.
void set_telemetry_leaving(bool leaving);

#ifdef VORNW_TESTING
// Replaces the folders curl is looked up in (none restores the real order); an
// empty list hides curl.
void set_curl_folders_for_testing(std::optional<std::vector<std::filesystem::path>> folders);
// Replaces the connect and total time limits ("2" and "5" seconds); none restores them.
void set_curl_time_limits_for_testing(std::optional<std::pair<std::string, std::string>> limits);
#endif

}  // namespace vornw::shell
