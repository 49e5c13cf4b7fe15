/*
 * Checks the built configuration from the outside: access decisions for window, address and
 * command, and the text and order of the policy. The same source is compiled for the release and
 * the development variant, and kTestedDevServerBuild selects the expectation wherever the two
 * differ. Most tests use default AppHosts, so the host names written out below are those defaults,
 * and changing a default means changing these tables.
 */
#include "shell/main/app_config.h"

#include "framework/framework_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace vornw::shell {
namespace {

using framework::AccessDecision;

// One question to the access control: the window's label, the address of the calling page, the
// command, and the answer expected.
struct AclCase {
  const char* label;
  const char* url;
  const char* command;
  AccessDecision decision;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide those after it; the message names
// the row that failed.
template <class Acl>
void expect_decisions(const Acl& acl, const std::vector<AclCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(acl.check(c.label, c.url, c.command), c.decision) << c.label << " " << c.url << " " << c.command;
}

// The development variant's target runs these checks under its own suite name.
#ifndef APP_CONFIG_SUITE
#define APP_CONFIG_SUITE AppConfigTest
#endif

#ifdef VORNW_DEV_SERVER
// Must agree with the constant in app_config.cpp, so the test and the code it links need the same
// VORNW_DEV_SERVER setting; otherwise the expectations describe the other variant.
constexpr bool kTestedDevServerBuild = true;
#else
constexpr bool kTestedDevServerBuild = false;
#endif

// value() is taken without a check, so a configuration that the access control refuses to build
// breaks every test that starts here.
framework::AccessControl shell_acl() {
  auto config = app_config(AppHosts{}, nullptr);
  return framework::AccessControl::build(config.permissions, config.capabilities).value();
}

TEST(APP_CONFIG_SUITE, TheCommandSet) {
  auto config = app_config(AppHosts{}, nullptr);
  const auto& names = shell_command_names();
  EXPECT_EQ(names.size(), 47u);
  // The set drops repeats, so its size equals the list's only when no name is declared twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 47u);
  std::set<std::string> granted;
  for (const auto& p : config.permissions) granted.insert(p.commands.begin(), p.commands.end());
  // Equality works in both directions: a command that no permission grants fails, and so does a
  // permission that names a command the shell does not declare.
  EXPECT_EQ(granted, std::set<std::string>(names.begin(), names.end()));
}

TEST(APP_CONFIG_SUITE, EachWindowAndOriginGetsItsRowOnly) {
  auto acl = shell_acl();
  const std::vector<AclCase> cases = {
      {"main", "vornw://localhost/index.html", "delivery_task_list", AccessDecision::allowed},
      {"main", "vornw://localhost/home", "tray_quit_application", AccessDecision::allowed},
      {"main", "vornw://localhost/", "event|listen", AccessDecision::allowed},
      {"main", "vornw://localhost/", "window|start_dragging", AccessDecision::allowed},
      {"main", "vornw://localhost/", "window|list", AccessDecision::allowed},
      {"main", "vornw://localhost/", "window|maximize", AccessDecision::command_refused},
      {"main", "vornw://localhost/", "sns_login_pipe", AccessDecision::command_refused},
      {"main", "vornw://localhost/", "assist_register_pipe", AccessDecision::command_refused},
      {"main", "vornw://localhost/", "sns_login_msg", AccessDecision::command_refused},
      {"main", "vornw://localhost/", "Delivery_task_list", AccessDecision::allowed},  // the dispatcher: not found
      {"main", "https://ardent.vornw.com/home", "shell_open_external_url", AccessDecision::allowed},
      {"main", "http://ardent.vornw.com/home", "shell_open_external_url", AccessDecision::allowed},
      {"main", "https://ardent.vornw.com/home", "legacy_sdk_call", AccessDecision::command_refused},
      {"main", "https://ardent.vornw.com/home", "event|listen", AccessDecision::command_refused},
      {"main", "https://vornw.com/", "shell_open_external_url", AccessDecision::origin_refused},
      {"main", "https://vornw.net/", "shell_open_external_url", AccessDecision::allowed},
      {"main", "http://vornw.net/", "shell_open_external_url", AccessDecision::origin_refused},
      {"main", "http://www.vornw.net/", "shell_open_external_url", AccessDecision::allowed},
      {"main", "https://example.org/", "shell_open_external_url", AccessDecision::origin_refused},
      {"sns-login-qq", "https://graph.qq.com/oauth", "sns_login_pipe", AccessDecision::allowed},
      {"sns-login-qq", "https://graph.qq.com/oauth", "sns_login_msg", AccessDecision::allowed},
      {"sns-login-qq", "https://graph.qq.com/oauth", "legacy_sdk_call", AccessDecision::command_refused},
      {"sns-login-qq", "https://graph.qq.com/oauth", "delivery_task_list", AccessDecision::command_refused},
      // A sign-in page never hears the shell's events (the partner SDK's account change among them).
      {"sns-login-qq", "https://graph.qq.com/oauth", "event|listen", AccessDecision::command_refused},
      {"sns-login-wx", "https://open.weixin.qq.com/", "sns_login_pipe", AccessDecision::allowed},
      {"sns-login-wx", "https://sdk.vornw.com/", "sns_login_pipe", AccessDecision::allowed},
      {"sns-login-qq", "http://graph.qq.com/oauth", "sns_login_pipe", AccessDecision::origin_refused},
      {"sns-login-qq", "vornw://localhost/", "sns_login_pipe", AccessDecision::origin_refused},
      {"assist-register", "http://account.vornw.com/", "assist_register_pipe", AccessDecision::allowed},
      {"assist-register", "https://res.vornw.com/", "assist_register_pipe", AccessDecision::allowed},
      {"assist-register", "http://res.vornw.com/", "assist_register_pipe", AccessDecision::origin_refused},
      {"assist-register", "https://account.vornw.com/", "sns_login_pipe", AccessDecision::command_refused},
      {"other", "vornw://localhost/", "delivery_task_list", AccessDecision::origin_refused},
  };
  expect_decisions(acl, cases);
}

TEST(APP_CONFIG_SUITE, EachRemoteRowGetsExactlyItsGrantAndNothingElse) {
  auto acl = shell_acl();
  std::vector<std::string> names = shell_command_names();
  // The framework's own operations, such as event|listen, join the shell's commands, so a remote
  // row that gained one of them would fail here.
  for (const auto& op : framework::framework_operations()) names.push_back(op.name);
  // Names nobody knows are refused to remote pages too (deny by default).
  for (const char* unknown : {"no_such_command", "Delivery_task_list", "window|fly", "event|", ""})
    names.emplace_back(unknown);
  struct Row {
    const char* label;
    const char* url;
    std::set<std::string> grant;
  };
  // "assist-x" gets the same grant as "assist-register", so the right does not hang on that one
  // exact label.
  const std::vector<Row> rows = {
      {"main", "https://ardent.vornw.com/home", {"shell_open_external_url"}},
      {"main", "http://act.vornw.com/", {"shell_open_external_url"}},
      {"main", "https://vornw.net/", {"shell_open_external_url"}},
      {"main", "http://www.vornw.net/", {"shell_open_external_url"}},
      {"assist-register", "https://account.vornw.com/reg", {"assist_register_pipe"}},
      {"assist-x", "http://kf.vornw.com/", {"assist_register_pipe"}},
      {"assist-x", "https://res.vornw.com/", {"assist_register_pipe"}},
      {"sns-login-qq", "https://graph.qq.com/oauth", {"sns_login_msg", "sns_login_pipe"}},
      {"sns-login-wx", "https://open.weixin.qq.com/", {"sns_login_msg", "sns_login_pipe"}},
      {"sns-login-wx", "https://sdk.vornw.com/", {"sns_login_msg", "sns_login_pipe"}},
  };
  for (const auto& row : rows)
    for (const auto& name : names) {
      // Each address above fits its window's row, so whatever lies outside the grant must come
      // back as command_refused and never as origin_refused. The misspelt Delivery_task_list is
      // refused here, although the embedded page in the test above is let through with it.
      auto expected = row.grant.contains(name) ? AccessDecision::allowed : AccessDecision::command_refused;
      EXPECT_EQ(acl.check(row.label, row.url, name), expected) << row.label << " " << row.url << " " << name;
    }
}

TEST(APP_CONFIG_SUITE, TheLinkBridgeTakesLinksFromTheOriginsMainMayOpenLinksFrom) {
  auto config = app_config(AppHosts{}, nullptr);
  // Compared as a vector, so order and repeats count: the embedded pages first, then loopback in
  // the development variant, then the remote hosts. The loopback origins carry no port, and
  // LoopbackPagesGetCommandsOnlyInTheDevelopmentVariant shows that they cover ports 3000 and 3100
  // as well as none.
  std::vector<std::string> expected{"vornw://localhost"};
  if (kTestedDevServerBuild) expected.insert(expected.end(), {"http://127.0.0.1", "http://localhost"});
  expected.insert(expected.end(), {"https://*.vornw.com", "http://*.vornw.com", "https://vornw.net",
                                   "https://*.vornw.net", "http://*.vornw.net"});
  EXPECT_EQ(link_bridge_origins(config), expected);
}

TEST(APP_CONFIG_SUITE, PolicyDirectivesInOrderWithTheScriptHashes) {
  // Made-up hashes, easy to find again in the header; what is tested is where they land, not
  // whether they match a script.
  static const std::string_view hashes[] = {"'sha256-one='", "'sha256-two='"};
  framework::AssetTable assets{{}, hashes};
  auto config = app_config(AppHosts{}, &assets);
  std::vector<std::string> order;
  for (const auto& d : config.csp) order.push_back(d.name);
  EXPECT_EQ(order, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                             "connect-src", "frame-src", "media-src", "object-src", "base-uri",
                                             "form-action"}));
  // The hashes enter at this step: config.csp still has script-src with 'self' alone, and
  // csp_header adds the asset table's hashes behind it.
  auto header = framework::csp_header(config.csp, &assets);
  // The text stops after the first image host, so the remaining img-src hosts are not pinned down
  // here.
  EXPECT_NE(header.find("script-src 'self' 'sha256-one=' 'sha256-two='; style-src 'self' 'unsafe-inline'; "
                        "img-src 'self' data: https://*.vorncdn.com "),
            std::string::npos)
      << header;
  // 3100 is the default development port. The comparison cuts both ways: the source must be there
  // in the development variant and must be missing in the release.
  EXPECT_EQ(header.find("ws://127.0.0.1:3100") != std::string::npos, kTestedDevServerBuild) << header;
  EXPECT_NE(header.find("frame-src 'self' http: https:; media-src 'self' data:; object-src 'none'; base-uri 'self'; "
                        "form-action 'self'"),
            std::string::npos);
}

TEST(APP_CONFIG_SUITE, LoopbackPagesGetCommandsOnlyInTheDevelopmentVariant) {
  auto acl = shell_acl();
  // For rows where loopback is let in by the development variant and has no matching row at all in
  // the release.
  const AccessDecision dev_or_refused = kTestedDevServerBuild ? AccessDecision::allowed : AccessDecision::origin_refused;
  // sns_login_pipe gets a different refusal in each variant: in development the origin fits and
  // the command is missing, in the release the origin itself is unknown. The rows after it are
  // refused in both: https loopback, another loopback address, a file page, and the sign-in and
  // registration windows. vornw.localhost is among them too, although the development policy lets
  // pages connect to it.
  const std::vector<AclCase> cases = {
      {"main", "http://127.0.0.1:3100/", "delivery_task_list", dev_or_refused},
      {"main", "http://localhost:3100/index.html", "event|listen", dev_or_refused},
      {"main", "http://127.0.0.1:3000/", "shell_open_external_url", dev_or_refused},
      {"main", "http://localhost/", "window|show", dev_or_refused},
      {"main", "http://127.0.0.1:3100/", "sns_login_pipe",
       kTestedDevServerBuild ? AccessDecision::command_refused : AccessDecision::origin_refused},
      {"main", "https://127.0.0.1:3100/", "delivery_task_list", AccessDecision::origin_refused},
      {"main", "http://vornw.localhost/", "delivery_task_list", AccessDecision::origin_refused},
      {"main", "http://127.0.0.2:3100/", "delivery_task_list", AccessDecision::origin_refused},
      {"main", "file:///index.html", "delivery_task_list", AccessDecision::origin_refused},
      {"sns-login-qq", "http://127.0.0.1:3100/", "sns_login_pipe", AccessDecision::origin_refused},
      {"assist-register", "http://localhost:3100/", "assist_register_pipe", AccessDecision::origin_refused},
  };
  expect_decisions(acl, cases);
}

TEST(APP_CONFIG_SUITE, ConnectSourcesNameTheDevelopmentServersOnlyInTheDevelopmentVariant) {
  AppHosts hosts;
  // Differs from the default 3100, which proves that the setting reaches the policy; the two port
  // 3000 entries stay as they are.
  hosts.dev_server_port = 3200;
  auto config = app_config(hosts, nullptr);
  std::vector<std::string> expected{"'self'", "https://*.vorncdn.com"};
  if (kTestedDevServerBuild)
    expected.insert(expected.end(), {"http://127.0.0.1:3000", "http://localhost:3000", "http://127.0.0.1:3200",
                                     "http://localhost:3200", "ws://127.0.0.1:3200", "ws://localhost:3200",
                                     "http://vornw.localhost", "https://vornw.localhost"});
  // These follow the development entries, so the same order holds in both variants with the middle
  // part left out of the release.
  expected.insert(expected.end(), {"vornw://localhost", "https://log.vornw.net", "https://down.vornw.com",
                                   "https://act.vornw.com", "https://kf.vornw.com", "https://account.vornw.com",
                                   "https://sdk.vornw.com", "https://ardent.vornw.com", "https://www.vornw.net"});
  for (const auto& d : config.csp) {
    if (d.name == "connect-src") {
      EXPECT_EQ(d.sources, expected);
    }
    if (kTestedDevServerBuild) continue;
    // No directive of the release policy names a loopback host.
    for (const auto& source : d.sources)
      for (const char* loopback : {"127.0.0.1", "localhost:", ".localhost", "ws:"})
        EXPECT_EQ(source.find(loopback), std::string::npos) << d.name << " " << source;
  }
}

}  // namespace
}  // namespace vornw::shell
