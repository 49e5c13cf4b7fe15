#pragma once
// What the main window's web view may navigate to, and opening links in the
// system browser.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/invocation.h"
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

// The decision for a top-level navigation of the main window that the window
// did not load itself. Before the flag is set the front end alone shows in
// the window: local addresses and the allow-list pass. Once it is set (the
// home view frames remote pages, which may have started the navigation),
// nothing passes: a web address is for the system browser, any other
// (loopback, file:, about:, the embedded pages included) is cancelled.
NavigationVerdict navigation_decision(const framework::Url& url, bool embed_interactive,
                                      const NavigationAllowList& allow_list);

// The navigation handler: the decision with the application's flag and the
// shell's allow-list; a remote page after the embed-interactive flag goes to
// the link road with the player's input (a refusal ignored). True lets the
// navigation happen.
bool navigation_allowed(const framework::Url& url, bool embed_interactive, const framework::UserInput& input);

// Opens an http or https address in the system browser (xdg-open, else gio).
// The opener gets the address normalised: trimmed, with blanks, quotes,
// angle brackets, braces, backslashes, carets and every byte outside ASCII
// percent-encoded. Errors: "链接地址为空。", "链接地址含有控制字符。",
// "无效的链接地址: {parser message}", "不支持的链接协议: {scheme}",
// "打开系统浏览器失败: {system text}".
Status open_external_url(std::string_view text);

// The address as the opener gets it (see open_external_url), or its error.
Result<std::string> external_address(std::string_view text);

// How many browser starts new-window requests may cause within one second.
inline constexpr int kNewWindowStartsPerSecond = 3;

// Counts the browser starts of new-window requests: at most
// kNewWindowStartsPerSecond in any second.
class NewWindowLimit {
 public:
  // Whether a start at `now` stays within the limit (and counts it when so).
  bool take(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> starts_;
};

// A new-window request: its address opens in the system browser only when a
// row of the main window grants its origin shell_open_external_url, and within
// `limit`. Errors: those of open_external_url, "新窗口地址未获授权: {origin}",
// "新窗口打开过于频繁，已忽略。".
Status open_new_window_request(std::string_view url, NewWindowLimit& limit,
                               std::chrono::steady_clock::time_point now);

// How long after the player's click or key press a page may still open one
// address in the system browser.
inline constexpr std::chrono::milliseconds kUserActivationWindow{2000};

// Whether `input` is an input of the player at most kUserActivationWindow old
// at `now` that no earlier start used (its serial above `last_used`).
bool fresh_user_input(const framework::UserInput& input, std::uint64_t last_used,
                      std::chrono::steady_clock::time_point now);

// The one road from the main window's pages to the system browser, for the
// link bridge and shell_open_external_url, new-window requests and
// navigations alike: an address opens only for a fresh input of the player
// (each input opens at most one), of an origin the main window's rows grant
// shell_open_external_url, within the limit of open_new_window_request.
// Errors: those of external_address, then "链接未经玩家操作打开，已忽略。", then
// those of open_new_window_request.
class LinkRoad {
 public:
  Status open(std::string_view url, const framework::UserInput& input, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::uint64_t used_serial_ = 0;
  NewWindowLimit limit_;
};

// The main window's road.
LinkRoad& link_road();

// The new-window handler: the main window's road (a refusal ignored); the new
// window is always refused (false).
bool on_new_window(std::string_view url, const framework::UserInput& input);

}  // namespace vornw::shell
