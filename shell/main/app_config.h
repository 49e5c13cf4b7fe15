#pragma once
// The shell's application configuration: product facts, the content-security
// policy of the embedded pages, the permission sets of the shell's commands and
// the capabilities that grant them to windows and page origins (both from the
// command set's declarations). The framework enforces it; the host names are
// settings of the build.
#include <string>
#include <vector>

#include "framework/app_config.h"

namespace vornw::shell {

// Host names behind the policy's and the capabilities' patterns.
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

// The 47 command names of the shell, in the command set's order.
const std::vector<std::string>& shell_command_names();

// The whole configuration for the given hosts and embedded asset table. Only a
// build with VORNW_DEV_SERVER (the development variant) lets pages on loopback
// invoke commands and names the development servers in the policy.
framework::AppConfig app_config(const AppHosts& hosts, const framework::AssetTable* assets);

// The page origins whose frames the main window's link bridge takes links
// from: the origins of every row of the window "main" that grants
// shell_open_external_url.
std::vector<std::string> link_bridge_origins(const framework::AppConfig& config);

}  // namespace vornw::shell
