#pragma once
// Absolute web addresses read and written by libcurl's URL parser: one parser
// for every address the account and login background code handles, so that
// what is checked is what is sent.
#include <memory>
#include <string>
#include <string_view>

#include "base/form_encode.h"

#include "base/result.h"

struct Curl_URL;  // libcurl's parsed address

namespace vornw::shell {

class WebAddress {
 public:
  // Reads an absolute address (any scheme). Error: the parser's text.
  static Result<WebAddress> parse(std::string_view text);
  // Reads `text` relative to this address (an absolute text stands alone).
  // Error: the parser's text.
  Result<WebAddress> resolve(std::string_view text) const;

  WebAddress(const WebAddress& other);
  WebAddress& operator=(const WebAddress& other);
  WebAddress(WebAddress&&) noexcept;
  WebAddress& operator=(WebAddress&&) noexcept;
  ~WebAddress();

  std::string scheme() const;  // lower case
  std::string host() const;    // empty when there is none; IPv6 in brackets
  std::string path() const;
  // Appends one form-encoded pair to the query (an address without a query gets one).
  void append_query_pair(std::string_view key, std::string_view value);
  // The address written out whole, as it is sent.
  std::string full_text() const;
  // Scheme, "://", host and path: no port, user, query or fragment.
  std::string endpoint_text() const;

 private:
  struct Handle;
  static Result<WebAddress> read_into(::Curl_URL* url, std::string_view text);
  explicit WebAddress(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};


}  // namespace vornw::shell
