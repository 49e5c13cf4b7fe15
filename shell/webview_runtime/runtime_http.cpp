/*
 * Performs a GET through libcurl and follows redirects itself, so that each target can be checked
 * before it is requested. runtime_http_get makes one transfer per hop with a new Exchange, which
 * on_header and on_body fill in while the transfer runs. The header callback tells interim,
 * redirect and final responses apart, and the body callback hands on only the final one's bytes.
 * The loop then reads the Exchange to end as stopped, failed or complete, or to take the next hop
 * under the same deadline.
 */
#include "shell/webview_runtime/runtime_http.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/utf.h"
#include "framework/url.h"

namespace vornw::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Used as a function-local static, so the library is set up once, even with several threads,
// before the first handle is made.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_loopback_http(const framework::Url& url) {
  return url.scheme == "http" && (url.host == "127.0.0.1" || url.host == "localhost" || url.host == "[::1]");
}

// One response's progress within a transfer.
struct Exchange {
  CURL* easy = nullptr;
  const RuntimeHttpHooks* hooks = nullptr;
  bool location_seen = false;
  std::optional<std::string> content_range;  // of the response being read
  bool redirect = false;   // this response is a redirect: its body is dropped
  bool final = false;      // the final response's headers are in
  bool body_wanted = false;
  bool stopped = false;
};

// libcurl calls this once per header line, line ending included. Returning anything but the line's
// length makes it abort the transfer, which is how a refused body is turned away.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new header block. What an interim response such as 100 brought must not
  // be credited to the response after it.
  if (line.starts_with("HTTP/")) {
    x.location_seen = false;
    x.content_range.reset();
    return n;
  }
  if (line.size() > 9 && ascii_iequals(line.substr(0, 9), "location:")) x.location_seen = true;
  constexpr std::string_view kContentRange = "content-range:";
  if (line.size() > kContentRange.size() && ascii_iequals(line.substr(0, kContentRange.size()), kContentRange))
    x.content_range = std::string(trim_unicode(line.substr(kContentRange.size())));
  // The empty line closes the block; only now are all its headers known and can the response be
  // judged.
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;  // an interim answer; the real one follows
  // A 3xx without a Location header, such as a plain 304, is not a redirect here and counts as the
  // final response.
  if (status >= 300 && status < 400 && x.location_seen) {
    x.redirect = true;
    return n;
  }
  x.final = true;
  // Without a wants_body hook the body is always read.
  x.body_wanted = !x.hooks->wants_body || x.hooks->wants_body(RuntimeHttpHead{status, x.content_range});
  if (!x.body_wanted) {
    x.stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Reports the bytes as consumed without passing them on, so a redirect's page never reaches the
  // caller's hook and the transfer still completes normally.
  if (x.redirect || !x.final) return n;
  if (x.hooks->body && !x.hooks->body(std::string_view(data, n))) {
    x.stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

bool is_https_or_loopback_url(const framework::Url& url) { return url.scheme == "https" || is_loopback_http(url); }

RuntimeHttpOutcome runtime_http_get(const RuntimeHttpRequest& request, const RuntimeHttpHooks& hooks) {
  static CurlGlobal global;
  RuntimeHttpOutcome outcome;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    outcome.client_failed = true;
    outcome.error = "curl_easy_init failed";
    return outcome;
  }
  auto first = framework::parse_url(request.url);
  // Fixed by the first address, not the previous hop: a chain that began on HTTPS can never be led
  // to loopback HTTP.
  const bool loopback_start = first && is_loopback_http(*first);
  const auto deadline = Clock::now() + request.request_timeout;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (request.range) headers.reset(curl_slist_append(nullptr, ("Range: " + *request.range).c_str()));

  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Besides ending an overdue exchange, this keeps a zero away from CURLOPT_TIMEOUT_MS, where
    // libcurl takes it to mean no time limit.
    if (left.count() <= 0) {
      outcome.error = fmt::format("Operation timed out after {} milliseconds", request.request_timeout.count());
      return outcome;
    }
    CURL* e = easy.get();
    // Clears the options of the previous hop but keeps open connections for reuse, so all options
    // have to be set again below.
    curl_easy_reset(e);
    // libcurl writes to this buffer and to `x` during the transfer and does not copy them, so both
    // must live until the result has been read.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Exchange x{e, &hooks};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kRuntimeUserAgent).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // Each hop gets only the time left: with 30 s in total and 12 s spent on the first hop, the
    // second may take 18 s.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    // The list is set on each hop, so a Range header goes along to the redirect's target too.
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (!request.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());

    const CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Must come before the error check: a callback that returns 0 also makes libcurl report an
    // error, which would hide that a hook ended the exchange on purpose.
    if (x.stopped) {
      outcome.status = status;
      outcome.stopped = true;
      // False when wants_body refused the response, true when the body hook stopped in the middle
      // of it.
      outcome.in_body = x.body_wanted;
      return outcome;
    }
    if (code != CURLE_OK) {
      // A status from a redirect or an interim response is not handed out; before the final
      // headers are in, a failure reports 0.
      outcome.status = x.final ? status : 0;
      outcome.in_body = x.final;
      outcome.error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
      return outcome;
    }
    if (!x.redirect) {
      outcome.status = status;
      return outcome;
    }
    char* next = nullptr;
    // libcurl resolves a relative Location against the current address, so `next` is absolute. The
    // string belongs to the handle and has to be copied before the next reset.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      outcome.error = fmt::format("redirect {} without a usable Location", status);
      return outcome;
    }
    // The tenth redirect is still followed (9 + 1 is not above 10) and the eleventh is refused, so
    // there are at most eleven requests.
    if (redirects + 1 > kMaxRuntimeRedirects) {
      outcome.error = fmt::format("Maximum ({}) redirects followed", kMaxRuntimeRedirects);
      return outcome;
    }
    auto target = framework::parse_url(next);
    const bool allowed = target && (target->scheme == "https" || (loopback_start && is_loopback_http(*target)));
    if (!allowed) {
      outcome.error = fmt::format("redirect to {} refused: only HTTPS addresses are followed", next);
      return outcome;
    }
    url = next;
  }
}

// Where a 206 answer's bytes start, from "bytes <first>-<last>/<total>".
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash == 0 || dash > slash)
    return std::nullopt;
  std::uint64_t first = 0, last = 0;
  const std::string_view first_text = text.substr(0, dash);
  const std::string_view last_text = text.substr(dash + 1, slash - dash - 1);
  // Accepts only a text made up wholly of digits that fits 64 bits; from_chars takes no sign or
  // leading blank here, and an overflow is reported through ec.
  auto read = [](std::string_view digits, std::uint64_t& into) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), into);
    return !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size();
  };
  if (!read(first_text, first) || !read(last_text, last) || last < first) return std::nullopt;
  return first;
}

}  // namespace vornw::shell
