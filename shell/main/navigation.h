#pragma once
// What the main window's web view may navigate to, and opening links in the
// system browser.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/url.h"
#include "shell/main/app_config.h"

namespace vornw::shell {

// Hosts a top-level navigation may reach before the page is interactive: exact
// names, and the sub-domains of one domain (`suffix` begins with a dot; the
// domain itself does not match).
struct NavigationAllowList {
  std::vector<std::string> exact_hosts;
  std::string suffix;
};

// The allow-list of the build's hosts: the second web domain and its www
// host, the maker's activity, customer-service, passport, download, game web
// and account SDK hosts, and the sub-domains of the maker's main domain.
NavigationAllowList navigation_allow_list_for(const AppHosts& hosts);
const NavigationAllowList& navigation_allow_list();

// The application's embed-interactive flag: false at start, set (never
// cleared) by platform_mark_embed_interactive.
struct EmbedInteractiveState {
  std::atomic<bool> interactive{false};
};

// Whether the URL is the shell's own: file:, the embedded front end's scheme,
// asset:, or http(s) on localhost, 127.0.0.1 or the local application host.
bool is_local_url(const framework::Url& url);

enum class NavigationVerdict {
  allow,
  cancel,
  open_external,  // cancel, and open the address in the system browser
};

// The decision for a top-level navigation of the main window.
NavigationVerdict navigation_decision(const framework::Url& url, bool embed_interactive,
                                      const NavigationAllowList& allow_list);

// The navigation handler: the decision with the application's flag and the
// shell's allow-list; a remote page after the embed-interactive flag is opened
// in the system browser (a failure ignored). True lets the navigation happen.
bool navigation_allowed(const framework::Url& url, bool embed_interactive);

// Opens an http or https address in the system browser (xdg-open, else gio).
// Errors: "链接地址为空。", "无效的链接地址: {parser message}",
// "不支持的链接协议: {scheme}", "打开系统浏览器失败: {system text}".
Status open_external_url(std::string_view text);

// The new-window handler: the address goes to the system browser (a failure
// ignored) and the new window is always refused (false).
bool on_new_window(std::string_view url);

}  // namespace vornw::shell
