#pragma once
// The download CDN: its hosts and signing salt (settings), signing a URL with
// `redir_data`, the HEAD size probe through curl, and the name tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vornw::shell {

// The CDN's settings: three entries, each a host followed by "/" (the first
// is the default host), and the signing salt (no built-in value; without a
// salt nothing is signed).
struct CdnSettings {
  std::vector<std::string> domains = {"dl1.vornw-cdn.com/", "dl2.vornw-cdn.com/", "dl3.vornw-cdn.com/"};
  std::optional<std::string> redir_data_salt;
};

// VORNW_DELIVERY_CDN_DOMAINS (entries separated by ",", blank ones dropped)
// over the built-in entries, and VORNW_DELIVERY_REDIR_DATA_SALT.
CdnSettings cdn_settings_from_environment();

// A CDN URL with `redir_data` (Base64 of {"times":S,"sign":md5(S+salt)}) added
// to its query, the URL normalised (lower-case scheme and host, default port
// dropped, empty path "/"), the fragment kept behind the query. Any other text
// (not an absolute http(s) URL with a host, another host, already signed, no
// salt) comes back unchanged. Never fails.
std::string sign_download_url(const CdnSettings& cdn, std::string_view url);

// Whether the text holds "redir_data=".
bool find_redir_data(std::string_view text);

// Begins with "Ardenthero_" (exactly) and ends with ".zip" (ASCII case ignored).
bool is_package_file_name(std::string_view name);

struct CurlHeadProbe {
  std::optional<std::uint64_t> total_bytes;  // the last Content-Length seen
  std::optional<int> curl_exit_code;
  std::optional<std::string> error;          // curl's error output
  std::optional<std::uint16_t> http_status;  // the last status line's; none when 0
  bool exists = false;                       // status 200..399 and exit code 0
};

// Reads curl's HEAD output: the last status line and the last Content-Length.
void parse_head_output(std::string_view output, CurlHeadProbe& probe);

// A HEAD request through curl ("-L -I --silent --show-error --connect-timeout
// C --max-time M url", M = max(limit, 1), C = min(M, 3)). Errors: the
// curl-missing text, "检查 CDN 文件失败: {}" when curl cannot be started.
Result<CurlHeadProbe> curl_head_size(std::string_view url, std::uint64_t max_time_secs);

}  // namespace vornw::shell
