#include "shell/main/navigation.h"

#include <fmt/format.h>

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
  if (is_local_url(url)) return NavigationVerdict::allow;
  const bool web = url.scheme == "http" || url.scheme == "https";
  if (embed_interactive) return web ? NavigationVerdict::open_external : NavigationVerdict::allow;
  if (!web || url.host.empty()) return NavigationVerdict::cancel;
  for (const auto& host : allow_list.exact_hosts)
    if (url.host == host) return NavigationVerdict::allow;
  if (!allow_list.suffix.empty() && url.host.size() > allow_list.suffix.size() &&
      url.host.ends_with(allow_list.suffix))
    return NavigationVerdict::allow;
  return NavigationVerdict::cancel;
}

bool navigation_allowed(const framework::Url& url, bool embed_interactive) {
  switch (navigation_decision(url, embed_interactive, navigation_allow_list())) {
    case NavigationVerdict::allow: return true;
    case NavigationVerdict::cancel: return false;
    case NavigationVerdict::open_external: (void)open_external_url(url.text); return false;
  }
  return false;
}

Status open_external_url(std::string_view text) {
  const std::string address(trim_unicode(text));
  if (address.empty()) return fail("链接地址为空。");
  auto url = framework::parse_url(address);
  if (!url) return fail(fmt::format("无效的链接地址: {}", url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail(fmt::format("不支持的链接协议: {}", url->scheme));

  auto opened = platform::open_in_system_browser(address);
  if (!opened) return fail(fmt::format("打开系统浏览器失败: {}", opened.error()));
  return {};
}

bool on_new_window(std::string_view url) {
  (void)open_external_url(url);
  return false;
}

}  // namespace vornw::shell
