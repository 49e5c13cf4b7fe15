/*
 * Decides which addresses may load in the window and which go to the system browser instead.
 * Navigations with the open_external verdict and new-window requests meet in one shared LinkRoad,
 * which checks the address, the player's input, the granted origin and the start rate, in that
 * order, before the browser starts. external_address gives the normalised text that those checks
 * and the opener work on. The road's mutex guards the last used input serial and the recent start
 * times.
 */
#include "shell/main/navigation.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf.h"
#include "platform/browser.h"

namespace vornw::shell {

NavigationAllowList navigation_allow_list_for(const AppHosts& hosts) {
  return NavigationAllowList{
      {
          hosts.second_domain,
          hosts.second_web_host,
          hosts.activity_host,
          hosts.service_host,
          hosts.account_host,  // passport
          hosts.download_host,
          hosts.game_web_host,
          hosts.account_sdk_host,
      },
      "." + hosts.main_domain,
  };
}

// Built once, on the first call, so the returned reference stays valid for later callers.
const NavigationAllowList& navigation_allow_list() {
  static const NavigationAllowList list = navigation_allow_list_for(AppHosts{});
  return list;
}

bool is_local_url(const framework::Url& url) {
  if (url.scheme == "file") return true;
  if (url.scheme == "vornw" || url.scheme == "asset") return true;
  if (url.scheme == "http" || url.scheme == "https") {
    if (url.host.empty()) return false;
    return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "vornw.localhost";
  }
  return false;
}

NavigationVerdict navigation_decision(const framework::Url& url, bool embed_interactive,
                                      const NavigationAllowList& allow_list) {
  const bool web = url.scheme == "http" || url.scheme == "https";
  // Once the home view frames remote pages, a top-level navigation may be
  // theirs: the window stays on the front end whatever the address, and a web
  // address can only leave by the road to the system browser.
  if (embed_interactive) return web ? NavigationVerdict::open_external : NavigationVerdict::cancel;
  // Must come before the web test, which would cancel the file:, vornw: and asset: addresses.
  if (is_local_url(url)) return NavigationVerdict::allow;
  if (!web || url.host.empty()) return NavigationVerdict::cancel;
  for (const auto& host : allow_list.exact_hosts)
    if (url.host == host) return NavigationVerdict::allow;
  // The leading dot and the strict length test demand a label before the domain: with
  // ".vornw.com", game.vornw.com passes, while vornw.com is too short and evilvornw.com lacks the
  // dot.
  if (!allow_list.suffix.empty() && url.host.size() > allow_list.suffix.size() &&
      url.host.ends_with(allow_list.suffix))
    return NavigationVerdict::allow;
  return NavigationVerdict::cancel;
}

bool navigation_allowed(const framework::Url& url, bool embed_interactive, const framework::UserInput& input) {
  switch (navigation_decision(url, embed_interactive, navigation_allow_list())) {
    case NavigationVerdict::allow: return true;
    case NavigationVerdict::cancel: return false;
    // The navigation is refused whether or not the road opens the address.
    case NavigationVerdict::open_external:
      (void)link_road().open(url.text, input, std::chrono::steady_clock::now());
      return false;
  }
  return false;
}

namespace {

// Bytes a browser would read differently from the address the checks saw,
// or that no address carries unencoded.
bool needs_encoding(unsigned char c) {
  return c == ' ' || c >= 0x80 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '{' ||
         c == '}';
}

}  // namespace

// Trimming comes first, so a tab at the end is dropped while one inside is an error. Encoding
// comes before parsing, so the scheme is checked on the very text that is returned. A percent sign
// stays as it is: "%41%20" comes back unchanged.
Result<std::string> external_address(std::string_view text) {
  const std::string trimmed(trim_unicode(text));
  if (trimmed.empty()) return fail("链接地址为空。");
  std::string address;
  // Unsigned bytes are needed here: a signed char would make bytes from 0x80 up negative and they
  // would fail as control characters.
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7f) return fail("链接地址含有控制字符。");
    if (needs_encoding(c))
      address += fmt::format("%{:02X}", c);
    else
      address += static_cast<char>(c);
  }
  auto url = framework::parse_url(address);
  if (!url) return fail(fmt::format("无效的链接地址: {}", url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail(fmt::format("不支持的链接协议: {}", url->scheme));
  return address;
}

Status open_external_url(std::string_view text) {
  auto address = external_address(text);
  if (!address) return fail(address.error());
  auto opened = platform::open_in_system_browser(*address);
  if (!opened) return fail(fmt::format("打开系统浏览器失败: {}", opened.error()));
  return {};
}

bool NewWindowLimit::take(std::chrono::steady_clock::time_point now) {
  while (!starts_.empty() && now - starts_.front() >= std::chrono::seconds(1)) starts_.pop_front();
  // With starts at 0, 10 and 20 ms, a request at 999 ms is refused; at 1000 ms the first has been
  // dropped and one more fits. A refused request is not recorded, so it does not lengthen the
  // wait.
  if (starts_.size() >= static_cast<std::size_t>(kNewWindowStartsPerSecond)) return false;
  starts_.push_back(now);
  return true;
}

Status open_new_window_request(std::string_view url, NewWindowLimit& limit,
                               std::chrono::steady_clock::time_point now) {
  auto address = external_address(url);
  if (!address) return fail(address.error());
  // Dereferenced below without a test, because external_address has already parsed this same text.
  auto parsed = framework::parse_url(*address);
  static const std::vector<std::string> granted = link_bridge_origins(app_config(AppHosts{}, nullptr));
  const bool allowed = std::ranges::any_of(granted, [&](const std::string& origin) {
    auto pattern = framework::parse_origin_pattern(origin);
    // A granted origin that does not parse as a pattern matches nothing.
    return pattern && pattern->matches(*parsed);
  });
  if (!allowed) return fail(fmt::format("新窗口地址未获授权: {}", parsed->origin()));
  // Taken after the origin check, so refused origins use up none of the starts.
  if (!limit.take(now)) return fail("新窗口打开过于频繁，已忽略。");
  // Normalising a second time changes nothing, since the encoded text holds no byte that still
  // needs encoding.
  return open_external_url(*address);
}

bool fresh_user_input(const framework::UserInput& input, std::uint64_t last_used,
                      std::chrono::steady_clock::time_point now) {
  // Serial 0 stands for no input. An input later than `now` is refused explicitly, as its negative
  // age would pass the window test; an age of exactly 2000 ms still passes.
  return input.serial != 0 && input.serial > last_used && input.at <= now &&
         now - input.at <= kUserActivationWindow;
}

Status LinkRoad::open(std::string_view url, const framework::UserInput& input,
                      std::chrono::steady_clock::time_point now) {
  // Held from the check to the update of the serial, so two threads cannot spend the same input.
  std::lock_guard lock(mutex_);
  if (auto address = external_address(url); !address) return fail(address.error());
  if (!fresh_user_input(input, used_serial_, now)) return fail("链接未经玩家操作打开，已忽略。");
  auto opened = open_new_window_request(url, limit_, now);
  // Only a successful start spends the input; after a refusal the same input can still open
  // another address.
  if (opened) used_serial_ = input.serial;
  return opened;
}

LinkRoad& link_road() {
  // Navigations and new windows share this instance, and with it one serial and one rate limit.
  static LinkRoad road;
  return road;
}

bool on_new_window(std::string_view url, const framework::UserInput& input) {
  (void)link_road().open(url, input, std::chrono::steady_clock::now());
  return false;
}

}  // namespace vornw::shell
