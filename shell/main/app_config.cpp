#include "shell/main/app_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "shell/command_set/command_set.h"

namespace vornw::shell {

const std::vector<std::string>& shell_command_names() { return declared_command_names(); }

namespace {

// The development variant serves the front end from the development server on
// loopback: its pages get the embedded pages' commands and the policy lets the
// page reach the development servers. The release build knows neither.
#ifdef VORNW_DEV_SERVER
constexpr bool kDevServerBuild = true;
#else
constexpr bool kDevServerBuild = false;
#endif

std::vector<framework::Capability> capabilities(const AppHosts& h) {
  std::vector<std::string> main_commands = commands_granted_to(Pages::embedded);
  for (const char* op : {"event|listen", "event|unlisten", "window|center", "window|close", "window|destroy",
                         "window|list", "window|hide", "window|minimize", "window|set_always_on_top",
                         "window|set_focus", "window|set_maximizable", "window|set_resizable", "window|set_size",
                         "window|show", "window|start_dragging", "window|unminimize"})
    main_commands.emplace_back(op);
  auto both = [](const std::string& host) {
    return std::vector<std::string>{"https://" + host, "http://" + host};
  };
  std::vector<std::string> main_remote = both("*." + h.main_domain);
  main_remote.push_back("https://" + h.second_domain);
  for (auto& o : both("*." + h.second_domain)) main_remote.push_back(o);
  std::vector<std::string> assist = both(h.account_host);
  for (auto& o : both(h.service_host)) assist.push_back(o);
  assist.push_back("https://*." + h.main_domain);
  assist.push_back("https://" + h.resource_host);
  std::vector<std::string> sns{"https://" + h.account_sdk_host,  "https://*." + h.main_domain,
                               "https://" + h.wechat_open_host,  "https://*." + h.wechat_domain,
                               "https://*." + h.qq_domain,       "https://" + h.qq_graph_host,
                               "https://" + h.qq_zone_users_host};
  std::vector<std::string> embedded{std::string(framework::kLocalOrigin)};
  if (kDevServerBuild) embedded.insert(embedded.end(), {"http://127.0.0.1", "http://localhost"});
  return {
      {"main-embedded", {"main"}, embedded, main_commands},
      {"main-remote", {"main"}, main_remote, commands_granted_to(Pages::main_remote)},
      {"assist-remote", {"assist-*"}, assist, commands_granted_to(Pages::assist_remote)},
      {"sns-login-remote", {"sns-login-*"}, sns, commands_granted_to(Pages::sns_login_remote)},
  };
}

std::vector<framework::CspDirective> csp(const AppHosts& h) {
  auto https = [](const std::string& host) { return "https://" + host; };
  std::vector<std::string> img{"'self'",
                               "data:",
                               https("*." + h.provider_domain),
                               https(h.activity_host),
                               https(h.service_host),
                               https(h.account_host),
                               https(h.account_sdk_host),
                               https(h.game_web_host),
                               https(h.second_web_host)};
  std::vector<std::string> connect{"'self'", https("*." + h.provider_domain)};
  if (kDevServerBuild) {
    const std::string port = std::to_string(h.dev_server_port);
    connect.insert(connect.end(), {"http://127.0.0.1:3000", "http://localhost:3000", "http://127.0.0.1:" + port,
                                   "http://localhost:" + port, "ws://127.0.0.1:" + port, "ws://localhost:" + port,
                                   "http://vornw.localhost", "https://vornw.localhost"});
  }
  connect.insert(connect.end(), {"vornw://localhost", https(h.telemetry_host), https(h.download_host),
                                 https(h.activity_host), https(h.service_host), https(h.account_host),
                                 https(h.account_sdk_host), https(h.game_web_host), https(h.second_web_host)});
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", img},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", connect},
      {"frame-src", {"'self'", "http:", "https:"}},
      {"media-src", {"'self'", "data:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
  };
}

}  // namespace

framework::AppConfig app_config(const AppHosts& hosts, const framework::AssetTable* assets) {
  framework::AppConfig config;
  config.product_name = "Ardent英雄";
  config.identifier = "com.vornw.ardentrally";
  config.version = "26.10.211639";
  config.csp = csp(hosts);
  config.permissions = declared_permissions();
  config.capabilities = capabilities(hosts);
  config.assets = assets;
  return config;
}

std::vector<std::string> link_bridge_origins(const framework::AppConfig& config) {
  std::vector<std::string> origins;
  for (const auto& row : config.capabilities) {
    if (std::ranges::find(row.windows, "main") == row.windows.end()) continue;
    if (std::ranges::find(row.commands, "shell_open_external_url") == row.commands.end()) continue;
    origins.insert(origins.end(), row.origins.begin(), row.origins.end());
  }
  return origins;
}

}  // namespace vornw::shell
