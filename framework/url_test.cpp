/*
 * Checks URL parsing and origin matching through tables of inputs and expected results. The first
 * test compares each parsed part, then the exact error texts of rejected input. The second feeds
 * parsed URLs to parsed patterns, so it relies on the parser the first one covers.
 */
#include "framework/url.h"

#include <gtest/gtest.h>

namespace vornw::framework {
namespace {

TEST(UrlTest, ReadsSchemeHostPortAndPath) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    // Empty when the text names no port or names its scheme's default: https with 443 expects
    // nullopt, http with 3100 keeps 3100.
    std::optional<int> port;
    const char* path;
    const char* origin;
  };
  const std::vector<Case> cases = {
      {"https://Ardent.Vornw.com/home?a=1&b=2#top", "https", "ardent.vornw.com", std::nullopt, "/home",
       "https://ardent.vornw.com"},
      {"http://127.0.0.1:3100", "http", "127.0.0.1", 3100, "/", "http://127.0.0.1:3100"},
      {"https://host:443/x", "https", "host", std::nullopt, "/x", "https://host"},
      {"vornw://localhost/index.html", "vornw", "localhost", std::nullopt, "/index.html", "vornw://localhost"},
      {"http://user:pw@example.com/", "http", "example.com", std::nullopt, "/", "http://example.com"},
      {"http://[::1]:8080/", "http", "[::1]", 8080, "/", "http://[::1]:8080"},
      {"about:blank", "about", "", std::nullopt, "blank", "null"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    // Must be an ASSERT: it leaves the test on a failed parse, before the lines below dereference
    // the result.
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
  }
  EXPECT_EQ(parse_url("https://a/?q=1&r=2").value().query, "q=1&r=2");
  EXPECT_EQ(parse_url("/relative").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("https:///x").error(), "empty host");
  // 99999 is above 65535, the largest port.
  EXPECT_EQ(parse_url("https://a:99999/").error(), "invalid port number");
  EXPECT_EQ(parse_url("https://a b/").error(), "invalid domain character");
}

TEST(OriginPatternTest, WildcardCoversSubdomainsOnlyAndSchemeMustMatch) {
  auto sub = parse_origin_pattern("https://*.vornw.com").value();
  auto exact = parse_origin_pattern("https://vornw.net").value();
  // Holds pointers to the patterns above, which must outlive the table.
  struct Case {
    const OriginPattern* pattern;
    const char* url;
    bool matches;
  };
  // "evilvornw.com" ends in "vornw.com" but has no dot before it, so a plain suffix comparison
  // would wrongly accept it.
  const std::vector<Case> cases = {
      {&sub, "https://ardent.vornw.com/x", true},  {&sub, "https://a.b.vornw.com/", true},
      {&sub, "https://vornw.com/", false},         {&sub, "http://ardent.vornw.com/", false},
      {&sub, "https://evilvornw.com/", false},     {&sub, "https://vornw.com.evil.net/", false},
      {&exact, "https://vornw.net/any/path", true}, {&exact, "https://www.vornw.net/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern->matches(parse_url(c.url).value()), c.matches) << c.url;
  // A pattern needs a scheme, and the wildcard must be a whole label, not the tail of one.
  EXPECT_FALSE(parse_origin_pattern("*.vornw.com"));
  EXPECT_FALSE(parse_origin_pattern("https://a*.vornw.com"));
}

}  // namespace
}  // namespace vornw::framework
