/*
 * Splits absolute URLs into their parts and matches them against origin patterns. parse_url takes
 * the scheme up to the first colon, cuts off the fragment and the query, and then, after "//",
 * separates the authority from the path and the host from the user part and the port. Both parsers
 * put scheme and host in lower case, which lets matches() compare plain strings; a pattern filled
 * in by hand must be lower case too.
 */
#include "framework/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vornw::framework {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string Url::origin() const {
  if (host.empty()) return "null";
  if (port) return fmt::format("{}://{}:{}", scheme, host, *port);
  return fmt::format("{}://{}", scheme, host);
}

Result<Url> parse_url(std::string_view text) {
  Url url;
  url.text = std::string(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  // Also turns down a text such as "/a:b", whose colon stands inside a path.
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return fail("relative URL without a base");
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, since a '?' behind '#' belongs to it: "x:a#b?c" has no query.
  auto frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    url.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host has colons of its own, so its port is looked for only behind the bracket:
    // "[::1]:8080" gives "[::1]" and "8080".
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("invalid domain character");
      host = authority.substr(0, close + 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return fail("invalid domain character");
        port = authority.substr(close + 2);
      }
    } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (host.empty()) {
      if (url.scheme == "file") return url;
      return fail("empty host");
    }
    for (char c : host)
      if (std::isspace(static_cast<unsigned char>(c)) || c == '\\' || c == '%' || c == '<' || c == '>' ||
          c == '^' || c == '|' || c == '"')
        return fail("invalid domain character");
    url.host = lower(host);
    if (!port.empty()) {
      int value = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // from_chars stops at the first non-digit, so the end check refuses "80a"; a number too
      // large for int sets ec, and 99999 fails the range.
      if (ec != std::errc() || p != port.data() + port.size() || value < 0 || value > 65535)
        return fail("invalid port number");
      bool default_port = (url.scheme == "http" && value == 80) || (url.scheme == "https" && value == 443);
      if (!default_port) url.port = value;
    }
  } else {
    url.path = std::string(rest);
  }
  return url;
}

bool OriginPattern::matches(const Url& url) const {
  if (url.scheme != scheme || url.host.empty()) return false;
  if (host.starts_with("*.")) {
    // The dot stays in the ending, so "evilexample.com" does not match; the size check asks for at
    // least one character before it.
    std::string_view domain = std::string_view(host).substr(1);  // ".example.com"
    return url.host.size() > domain.size() && url.host.ends_with(domain);
  }
  return url.host == host;
}

Result<OriginPattern> parse_origin_pattern(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(fmt::format("invalid origin pattern: {}", text));
  std::string_view host = text.substr(sep + 3);
  if (auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  // A star may only lead, as "*.". The search starts at 1 behind such a prefix and at 0 otherwise,
  // so "*.*.com", "a*.com" and a bare "*" all fail.
  if (host.empty() || host == "*." || host.find('*', host.starts_with("*.") ? 1 : 0) != std::string_view::npos)
    return fail(fmt::format("invalid origin pattern: {}", text));
  return OriginPattern{lower(text.substr(0, sep)), lower(host)};
}

}  // namespace vornw::framework
