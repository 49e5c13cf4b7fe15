/*
 * Sends HTTP requests through libcurl with time limits, an optional bound on the body and a
 * redirect rule. build stores the options; send sets them on a new handle and runs the transfer,
 * while on_header and on_body fill the response through a shared Exchange. Under same_host_https,
 * send follows redirects itself and judges each target; otherwise libcurl follows them. An error
 * before any body byte is a failure, one after it comes back as a response with read_error set. A
 * client runs one send at a time, since send replaces the handle.
 */
#include "shell/legacy_sdk/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::shell {
namespace {

#ifdef VORNW_TESTING
// Process-wide rather than per client, so a test also reaches clients built inside the code it
// calls.
TestSeam<std::vector<std::string>> resolve_seam;
TestSeam<std::string> ca_file_seam;
#endif

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The local static is initialized once even when several threads call build together.
void global_init() { static CurlGlobal once; }

// Lives on send's stack and reaches both callbacks as their user pointer, so it is valid for the
// length of one send.
struct Exchange {
  HttpResponse* response;
  // No value means no bound.
  std::optional<std::size_t> max_body;
  bool started = false;  // a body byte of the final response arrived
};

// The colon must follow the name directly, so "Content-Type-X: a" is not taken for Content-Type.
// The size test comes first to keep line[name.size()] in range.
bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// Expects a line that header_is accepted. "Content-Length: 42\r\n" with name_size 14 skips the
// colon and gives "42".
std::string header_value(std::string_view line, std::size_t name_size) {
  std::string_view value = line.substr(name_size + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return std::string(value);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect): forget the previous one's headers.
    ex->response->content_type.reset();
    // A length left over from a redirect would make on_body judge the next body by it.
    ex->response->content_length.reset();
  } else if (header_is(line, "Content-Type")) {
    ex->response->content_type = header_value(line, 12);
  } else if (header_is(line, "Content-Length")) {
    ex->response->content_length = header_value(line, 14);
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// Returning less than n makes libcurl stop with CURLE_WRITE_ERROR, which send tells apart from a
// real failure by body_too_large.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->max_body && ex->response->body.empty() && ex->response->content_length) {
    // A declared length over the bound ends the transfer before the body is read.
    std::uint64_t declared = 0;
    const std::string& text = *ex->response->content_length;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    // The text must be a number from end to end. With "12abc", or a value beyond 64 bits, the
    // declared length is ignored and the running check below sets the limit.
    if (ec == std::errc() && ptr == text.data() + text.size() && declared > *ex->max_body) {
      ex->response->body_too_large = true;
      return 0;
    }
    // A declared length within the bound: the body's room is taken once.
    if (ec == std::errc() && ptr == text.data() + text.size()) ex->response->body.reserve(declared);
  }
  ex->started = true;
  if (ex->max_body && ex->response->body.size() + n > *ex->max_body) {
    // Keeps what still fits: with a bound of 10, 8 bytes held and 5 arriving, 2 are appended and
    // the rest is dropped.
    ex->response->body.append(data, *ex->max_body - ex->response->body.size());
    ex->response->body_too_large = true;
    return 0;  // ends the transfer
  }
  ex->response->body.append(data, n);
  return n;
}

}  // namespace

// Owns the handle. HttpClient holds this through a unique_ptr, so moving a client hands the handle
// over and leaves the old object without state; it must not send any more.
struct HttpClient::State {
  CURL* curl = nullptr;
  HttpClientOptions options;
  ~State() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::build(HttpClientOptions options) {
  global_init();
  auto state = std::make_unique<State>();
  state->curl = curl_easy_init();
  if (!state->curl) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
  state->options = std::move(options);
  return HttpClient(std::move(state));
}

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kRedirectRefused = "refused a redirect to another host or scheme";

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Uses libcurl's own URL parser, so the parts compared are those the transfer will use. No value
// means the URL could not be taken apart, which the caller treats as a refusal.
std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
                           std::pair{CURLUPART_PORT, &parts.port}}) {
    char* text = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0u;
    if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  // Scheme and host ignore letter case; lowering both allows a plain comparison.
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

// Other 3xx answers, such as 304, are returned as they are.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  // A fresh handle for each exchange: libcurl's handle, reset and used
  // again after some malformed answers, reads memory it has freed.
  CURL* fresh = curl_easy_init();
  if (!fresh) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
  // The old handle goes only once the new one exists, so a failure above leaves the client usable.
  // Open connections go with it; the hops of one send still share a handle.
  curl_easy_cleanup(state_->curl);
  state_->curl = fresh;
  CURL* curl = state_->curl;
  HttpResponse response;
  Exchange ex{&response, request.max_body};
  // Starts empty, so an empty text later means libcurl gave no detail and curl_easy_strerror is
  // used.
  char error[CURL_ERROR_SIZE] = {0};
  const bool by_hand = state_->options.redirects == RedirectRule::same_host_https;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the environment's proxy is never used
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state_->options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(state_->options.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, by_hand ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (!state_->options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, state_->options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes. libcurl does not copy the data, so the
    // request has to outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty Expect removes the header libcurl may add to larger posts, and with it the wait for a
  // 100 answer.
  if (request.body) headers = curl_slist_append(headers, "Expect:");
  // libcurl keeps the pointer to the list, so it is freed after the last hop and not here.
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_slist* resolve = nullptr;
#ifdef VORNW_TESTING
  if (auto entries = resolve_seam.get())
    for (const auto& entry : *entries) resolve = curl_slist_append(resolve, entry.c_str());
  // curl keeps its own copy of the text.
  if (auto ca_file = ca_file_seam.get()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
#endif
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);

  std::string url = request.url;
  bool posting = request.body.has_value();
  bool refused = false;
  CURLcode code = CURLE_OK;
  for (long hops = 0;; ++hops) {
    code = curl_easy_perform(curl);
    // Read after a failed transfer too, so a response cut off in its body still carries its
    // status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* final_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) response.final_url = final_url;
    char* location = nullptr;
    // Ends on an error, a final answer or a redirect without a target. The redirect URL from
    // libcurl is absolute even when the Location header was relative.
    if (!by_hand || code != CURLE_OK || !is_redirect(response.status) ||
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
      break;
    // Ten redirects are followed. hops is 10 at the eleventh answer, and if that redirects as well
    // the send fails.
    if (hops == kMaxRedirects) {
      code = CURLE_TOO_MANY_REDIRECTS;
      error[0] = '\0';
      break;
    }
    // Only https on the same host; a body only to its own origin.
    const std::string next = location;
    const auto from = url_parts(url);
    const auto to = url_parts(next);
    const bool keeps_method = response.status == 307 || response.status == 308;
    if (!from || !to || to->scheme != "https" || to->host != from->host ||
        (posting && keeps_method && (to->scheme != from->scheme || to->port != from->port))) {
      refused = true;
      break;
    }
    if (posting && !keeps_method) {
      // After 301, 302 or 303 the request goes on as a GET without its body, so the origin test
      // for bodies no longer applies to later hops. The request's headers are still sent.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      posting = false;
    }
    url = next;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The redirect's own body is dropped. With `started` left set, a failed connection on the next
    // hop would pass for a broken read.
    response.body.clear();
    response.body_too_large = false;
    ex.started = false;
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // The buffer is a local of this call, while the handle stays in state_ after it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (refused) return fail(kRedirectRefused);
  // Comes before the general error checks because the transfer was stopped on purpose. The body
  // holds the first max_body bytes, or nothing if the declared length was already over the bound.
  if (code == CURLE_WRITE_ERROR && response.body_too_large) return response;
  if (code != CURLE_OK && ex.started) {
    response.read_error = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return response;
  }
  if (code != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  return response;
}

#ifdef VORNW_TESTING
// The entries are read at each send, so they also apply to clients built earlier.
void HttpClient::set_resolve_for_testing(std::vector<std::string> entries) {
  resolve_seam.set_for_testing(std::move(entries));
}

void HttpClient::set_ca_file_for_testing(std::optional<std::string> path) { ca_file_seam.set_for_testing(std::move(path)); }
#endif

}  // namespace vornw::shell
