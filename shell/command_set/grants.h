#pragma once
// The shell's command grants: the permission sets and the capabilities that
// grant the declared commands to windows and page origins, for the given host
// names. The application configuration carries them; a test that needs the
// shell's real grants builds them here without the rest of the shell.
#include <string>
#include <vector>

#include "framework/app_config.h"

namespace vornw::shell {

// Host names behind the capabilities' (and the content-security policy's) patterns.
struct AppHosts {
  std::string main_domain = "vornw.com";            // the maker's main domain
  std::string second_domain = "vornw.net";          // the maker's second domain
  std::string provider_domain = "vorncdn.com";      // remote configuration and content delivery
  std::string activity_host = "act.vornw.com";
  std::string service_host = "kf.vornw.com";        // customer service
  std::string account_host = "account.vornw.com";
  std::string account_sdk_host = "sdk.vornw.com";
  std::string game_web_host = "ardent.vornw.com";
  std::string download_host = "down.vornw.com";
  std::string resource_host = "res.vornw.com";
  std::string second_web_host = "www.vornw.net";
  std::string telemetry_host = "log.vornw.net";
  std::string wechat_open_host = "open.weixin.qq.com";
  std::string wechat_domain = "weixin.qq.com";
  std::string qq_domain = "qq.com";
  std::string qq_graph_host = "graph.qq.com";
  std::string qq_zone_users_host = "user.qzone.qq.com";
  int dev_server_port = 3100;
};

// Which embedded pages get the embedded commands: only the shell's own
// origin, or also the development server's pages on loopback (the
// development variant).
enum class EmbeddedPages { own_origin, with_dev_server };

// The capabilities: the embedded pages, the maker's remote pages in the main
// window, the account windows and the login windows, each with the commands
// its declarations grant it.
std::vector<framework::Capability> command_capabilities(const AppHosts& hosts, EmbeddedPages embedded);

// A configuration with only the grants (permission sets and capabilities)
// and the given asset table: what the framework needs to decide who may
// invoke which command.
framework::AppConfig command_grants(const AppHosts& hosts, EmbeddedPages embedded,
                                    const framework::AssetTable* assets);

}  // namespace vornw::shell
