/*
 * Wraps a libcurl CURLU handle in a value type that owns it. Both ways of reading an address end
 * in read_into, and the getters query the handle anew on each call. Moving leaves the source
 * without a handle, so it can then only be assigned to or destroyed.
 */
#include "shell/legacy_sdk/web_address.h"

#include <curl/curl.h>

#include <cctype>
#include <utility>

namespace vornw::shell {

struct WebAddress::Handle {
  CURLU* url = nullptr;
  explicit Handle(CURLU* u) : url(u) {}
  ~Handle() {
    if (url) curl_url_cleanup(url);
  }
};

namespace {

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// An absent part and a failed query both give an empty string. The text is copied because libcurl
// allocates it and wants it back through curl_free.
std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

WebAddress::WebAddress(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
WebAddress::WebAddress(const WebAddress& other)
    : handle_(std::make_unique<Handle>(curl_url_dup(other.handle_->url))) {}
WebAddress& WebAddress::operator=(const WebAddress& other) {
  if (this != &other) handle_ = std::make_unique<Handle>(curl_url_dup(other.handle_->url));
  return *this;
}
WebAddress::WebAddress(WebAddress&&) noexcept = default;
WebAddress& WebAddress::operator=(WebAddress&&) noexcept = default;
WebAddress::~WebAddress() = default;

// Sets the whole address on `url` (relative to what it holds already, if anything).
Result<WebAddress> WebAddress::read_into(CURLU* url, std::string_view text) {
  // Ownership is taken before the first check, so each early return below frees `url`.
  auto handle = std::make_unique<Handle>(url);
  if (!handle->url) return fail("out of memory");
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  const CURLUcode code = curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), kParseFlags);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return WebAddress(std::move(handle));
}

Result<WebAddress> WebAddress::parse(std::string_view text) { return read_into(curl_url(), text); }

Result<WebAddress> WebAddress::resolve(std::string_view text) const {
  return read_into(curl_url_dup(handle_->url), text);
}

std::string WebAddress::scheme() const { return part(handle_->url, CURLUPART_SCHEME); }
std::string WebAddress::host() const { return part(handle_->url, CURLUPART_HOST); }
std::string WebAddress::path() const { return part(handle_->url, CURLUPART_PATH); }

void WebAddress::append_query_pair(std::string_view key, std::string_view value) {
  const std::string pair = form_encode(key) + "=" + form_encode(value);
  // libcurl puts in the "&" where needed: "a=1" followed by b and 2 becomes "a=1&b=2".
  curl_url_set(handle_->url, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY);
}

std::string WebAddress::full_text() const { return part(handle_->url, CURLUPART_URL); }

std::string WebAddress::endpoint_text() const { return scheme() + "://" + host() + path(); }


}  // namespace vornw::shell
