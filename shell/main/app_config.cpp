/*
 * Builds the configuration the framework enforces by joining two parts: the grants from
 * command_grants, and a policy assembled here from the host names. One build constant steers both,
 * so loopback pages gain commands in the same build whose policy names the development servers.
 * The link bridge's origins are derived from the finished capabilities instead of a second list,
 * so they follow any change to the grants.
 */
#include "shell/main/app_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "shell/command_set/command_set.h"
#include "shell/command_set/grants.h"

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
  // The tests compare the whole list in order, so a new source has to be placed there at the same
  // position.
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
  framework::AppConfig config = command_grants(
      hosts, kDevServerBuild ? EmbeddedPages::with_dev_server : EmbeddedPages::own_origin, assets);
  config.csp = csp(hosts);
  return config;
}

std::vector<std::string> link_bridge_origins(const framework::AppConfig& config) {
  std::vector<std::string> origins;
  for (const auto& row : config.capabilities) {
    // Compares whole strings: a row that reaches the main window through a pattern instead of the
    // literal name "main" would be passed over.
    if (std::ranges::find(row.windows, "main") == row.windows.end()) continue;
    if (std::ranges::find(row.commands, "shell_open_external_url") == row.commands.end()) continue;
    // Origins keep the order of the rows, and one that appears in two matching rows is listed
    // twice.
    origins.insert(origins.end(), row.origins.begin(), row.origins.end());
  }
  return origins;
}

}  // namespace vornw::shell
