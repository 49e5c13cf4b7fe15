#pragma once
// A small absolute-URL reader: enough to tell a page's scheme, host and port for
// navigation decisions and permission checks.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornw::framework {

struct Url {
  std::string scheme;   // lower case ("https", "vornw", "about")
  std::string host;     // lower case, brackets kept for IPv6; empty when the URL has none
  std::optional<int> port;
  std::string path;     // from the first "/" after the authority, query and fragment cut off
  std::string query;    // without "?"
  std::string text;     // the text as given

  // The URL's origin as "scheme://host[:port]"; "null" for URLs without a host.
  std::string origin() const;
};

// Reads an absolute URL. Errors: "empty host", "relative URL without a base",
// "invalid port number", "invalid domain character".
Result<Url> parse_url(std::string_view text);

// A page-origin pattern: a scheme and a host pattern, any path. The host pattern
// is an exact name, or "*." followed by a domain for any of its subdomains (the
// domain itself not included).
struct OriginPattern {
  std::string scheme;
  std::string host;

  bool matches(const Url& url) const;
};

// "https://*.example.com" → OriginPattern. Error: "invalid origin pattern: {}".
Result<OriginPattern> parse_origin_pattern(std::string_view text);

}  // namespace vornw::framework
