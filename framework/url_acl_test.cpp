/*
 * Checks URL parsing, origin patterns, access control and the CSP header text. The first three run
 * mainly on tables in which a row holds an input and its expected outcome, and the input is added
 * to the failure message so that a broken row can be told from the rest. The access-control cases
 * all query one rule set, so a row's result depends on its label, URL and command alone.
 */
#include <gtest/gtest.h>

#include "framework/app_config.h"
#include "framework/url.h"

namespace vornw::framework {
namespace {

TEST(UrlTest, ReadsSchemeHostPortAndPath) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<int> port;
    const char* path;
    const char* origin;
  };
  // The first row has its host in mixed case and expects it in lower case, with query and fragment
  // gone from the path. Port 443 is the default for https and drops out of both port and origin,
  // while 3100 stays. "about:blank" has no "//", so all behind the colon is the path and the
  // origin is "null".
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
    // Ends the test on a failed parse, because the checks below read through url.
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
  }
  EXPECT_EQ(parse_url("https://a/?q=1&r=2").value().query, "q=1&r=2");
  // Four errors from different steps: no colon at all, nothing between "//" and the path, a number
  // that fits an int but exceeds 65535, and a space inside the host.
  EXPECT_EQ(parse_url("/relative").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("https:///x").error(), "empty host");
  EXPECT_EQ(parse_url("https://a:99999/").error(), "invalid port number");
  EXPECT_EQ(parse_url("https://a b/").error(), "invalid domain character");
}

TEST(OriginPatternTest, WildcardCoversSubdomainsOnlyAndSchemeMustMatch) {
  auto sub = parse_origin_pattern("https://*.vornw.com").value();
  auto exact = parse_origin_pattern("https://vornw.net").value();
  struct Case {
    const OriginPattern* pattern;
    const char* url;
    bool matches;
  };
  // The wildcard compares the ending ".vornw.com". "vornw.com" is shorter than that,
  // "evilvornw.com" lacks the dot, and "vornw.com.evil.net" has the name in the wrong place.
  // Subdomains of more than one level, as in "a.b.vornw.com", do match.
  const std::vector<Case> cases = {
      {&sub, "https://ardent.vornw.com/x", true},  {&sub, "https://a.b.vornw.com/", true},
      {&sub, "https://vornw.com/", false},         {&sub, "http://ardent.vornw.com/", false},
      {&sub, "https://evilvornw.com/", false},     {&sub, "https://vornw.com.evil.net/", false},
      {&exact, "https://vornw.net/any/path", true}, {&exact, "https://www.vornw.net/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern->matches(parse_url(c.url).value()), c.matches) << c.url;
  // The first text has no "://"; in the second the star is not at the front.
  EXPECT_FALSE(parse_origin_pattern("*.vornw.com"));
  EXPECT_FALSE(parse_origin_pattern("https://a*.vornw.com"));
}

TEST(AccessControlTest, UnknownNamesPassOnlyWhereSomeRowCoversTheCaller) {
  // cmd_b is named by the permission but missing from the "local" row, and cmd_a is missing from
  // "remote". That gives each caller a known command it may not use.
  auto acl = AccessControl::build({{"allow-a", {"cmd_a", "cmd_b"}}},
                                  {{"local", {"main"}, {"vornw://localhost"}, {"cmd_a", "window|show"}},
                                   {"remote", {"child-*"}, {"https://*.vornw.com"}, {"cmd_b"}}})
                 .value();
  struct Case {
    const char* label;
    const char* url;
    const char* command;
    AccessDecision decision;
  };
  // A caller that no row covers by label and origin gets origin_refused, even for an unknown name.
  // For a covered caller, listed commands pass and cmd_b, known but unlisted, is refused.
  // no_such_command passes, yet window|hide and event|listen are refused although neither is
  // listed anywhere. "child-*" covers "child-1" but not "child", since the dash is part of the
  // pattern. A URL without a host and a text that is no URL count as uncovered origins.
  const std::vector<Case> cases = {
      {"main", "vornw://localhost/index.html", "cmd_a", AccessDecision::allowed},
      {"main", "vornw://localhost/", "window|show", AccessDecision::allowed},
      {"main", "vornw://localhost/", "cmd_b", AccessDecision::command_refused},
      {"main", "vornw://localhost/", "window|hide", AccessDecision::command_refused},
      {"main", "vornw://localhost/", "event|listen", AccessDecision::command_refused},
      {"main", "vornw://localhost/", "no_such_command", AccessDecision::allowed},
      {"main", "vornw://localhost:1/", "cmd_a", AccessDecision::origin_refused},
      {"main", "vornw://other/", "cmd_a", AccessDecision::origin_refused},
      {"main", "https://x.vornw.com/", "no_such_command", AccessDecision::origin_refused},
      {"child-1", "https://x.vornw.com/", "cmd_b", AccessDecision::allowed},
      {"child-1", "https://x.vornw.com/", "cmd_a", AccessDecision::command_refused},
      {"child", "https://x.vornw.com/", "cmd_b", AccessDecision::origin_refused},
      {"main", "about:blank", "cmd_a", AccessDecision::origin_refused},
      {"main", "not a url", "cmd_a", AccessDecision::origin_refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acl.check(c.label, c.url, c.command), c.decision) << c.label << " " << c.url << " " << c.command;
  EXPECT_EQ(AccessControl::refusal_text("delivery_task_list"), "Command delivery_task_list not allowed by ACL");
  // One row with an origin pattern that can't be parsed makes the whole build fail.
  EXPECT_FALSE(AccessControl::build({}, {{"bad", {"main"}, {"no-scheme"}, {}}}));
}

TEST(CspTest, DirectivesInOrderWithScriptHashesAfterScriptSrc) {
  static const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  AssetTable table{{}, hashes};
  // object-src comes last in the input and must stay there; sorted by name it would stand before
  // script-src. The hashes follow the sources of script-src and appear in no other directive.
  auto text = csp_header({{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"object-src", {"'none'"}}},
                         &table);
  EXPECT_EQ(text, "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'");
}

}  // namespace
}  // namespace vornw::framework
