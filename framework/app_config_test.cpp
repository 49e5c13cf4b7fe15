/*
 * Checks the access decisions through a table of window, page and command against one small
 * configuration, then the refusal text and a failing build, and in a second test the exact policy
 * strings. The table rows share one AccessControl, and a failing row prints its three inputs while
 * the rest still run.
 */
#include "framework/app_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace vornw::framework {
namespace {

TEST(AccessControlTest, UnknownNamesPassOnlyForEmbeddedPagesThatSomeRowCovers) {
  // cmd_b is granted only to child windows but is known through the permission set, so main is
  // refused it, while no_such_command, which neither list holds, passes.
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
  // Coverage is decided before the command: main on a remote page gets origin_refused even for an
  // unknown name, because no row covers that pair, and child fails against child-* for want of the
  // hyphen.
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
      // Deny by default for remote pages: no "not found" for names nobody knows.
      {"child-1", "https://x.vornw.com/", "no_such_command", AccessDecision::command_refused},
      {"child-1", "https://x.vornw.com/", "window|no_such_op", AccessDecision::command_refused},
      {"child-1", "https://x.vornw.com/", "", AccessDecision::command_refused},
      {"child", "https://x.vornw.com/", "cmd_b", AccessDecision::origin_refused},
      {"main", "about:blank", "cmd_a", AccessDecision::origin_refused},
      {"main", "not a url", "cmd_a", AccessDecision::origin_refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acl.check(c.label, c.url, c.command), c.decision) << c.label << " " << c.url << " " << c.command;
  EXPECT_EQ(AccessControl::refusal_text("delivery_task_list"), "Command delivery_task_list not allowed by ACL");
  // One origin without a scheme makes the whole build fail.
  EXPECT_FALSE(AccessControl::build({}, {{"bad", {"main"}, {"no-scheme"}, {}}}));
}

TEST(CspTest, DirectivesInOrderWithScriptHashesAfterScriptSrc) {
  static const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  AssetTable table{{}, hashes};
  // The hashes must land inside script-src, after its own source, and leave the directives on
  // either side untouched.
  auto text = csp_header({{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"object-src", {"'none'"}}},
                         &table);
  EXPECT_EQ(text, "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'");
  // The scheme's policy adds that only the embedded pages may frame them,
  // unless the configuration says otherwise.
  EXPECT_EQ(scheme_policy({{"default-src", {"'self'"}}}, nullptr), "default-src 'self'; frame-ancestors 'none'");
  // An empty policy must not start with a separator.
  EXPECT_EQ(scheme_policy({}, nullptr), "frame-ancestors 'none'");
  // A configured frame-ancestors stays as it is, with no 'none' appended after it.
  EXPECT_EQ(scheme_policy({{"frame-ancestors", {"'self'"}}}, nullptr), "frame-ancestors 'self'");
}

}  // namespace
}  // namespace vornw::framework
