#pragma once
// The one GET of the runtime check and the installer download: libcurl with
// connect and request time-outs, the check's user agent, an optional Range,
// and redirects followed by hand, at most 10 in a row, each checked: a
// redirect may lead only to an HTTPS address, or to loopback HTTP while the
// first address was loopback HTTP.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/url.h"

namespace vornw::shell {

inline constexpr std::string_view kRuntimeUserAgent = "vornw-platform-next-webview2/1";
inline constexpr int kMaxRuntimeRedirects = 10;

struct RuntimeHttpRequest {
  std::string url;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{30'000};  // the whole exchange, redirects included
  std::optional<std::string> range;                   // the Range header's value
  std::filesystem::path ca_file;                      // empty: the client's defaults
};

// The final response's head as the body hooks see it.
struct RuntimeHttpHead {
  long status = 0;
  std::optional<std::string> content_range;  // the Content-Range header's value, trimmed
};

struct RuntimeHttpHooks {
  // Called once the final response's headers are in; false: its body is not
  // read and the exchange ends with that status.
  std::function<bool(const RuntimeHttpHead& head)> wants_body;
  // Each piece of the body; false stops the transfer (the hook keeps why).
  std::function<bool(std::string_view piece)> body;
};

struct RuntimeHttpOutcome {
  long status = 0;           // the final response's status; 0 when none came
  bool client_failed = false;  // the client could not be built (`error` says why)
  bool in_body = false;      // the failure came while the final body was being read
  bool stopped = false;      // a hook stopped the exchange
  std::string error;         // empty on success: the client's or the redirect rule's message
};

// Whether the address may be fetched: https, or http on "127.0.0.1",
// "localhost" or "[::1]".
bool is_https_or_loopback_url(const framework::Url& url);

// Where a 206 answer's bytes start, from its Content-Range "bytes <first>-<last>/<total>";
// none for anything else.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& header);

RuntimeHttpOutcome runtime_http_get(const RuntimeHttpRequest& request, const RuntimeHttpHooks& hooks);

}  // namespace vornw::shell
