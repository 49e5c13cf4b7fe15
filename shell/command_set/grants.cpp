/*
 * Builds the grants that tie commands to windows and page origins. command_capabilities turns the
 * host names into origin patterns and pairs each group of origins with window labels and the
 * commands its declarations grant to that kind of page. command_grants puts that list beside the
 * declared permission sets in a configuration. Nothing is kept between calls, so the result
 * depends on the arguments and the declarations.
 */
#include "shell/command_set/grants.h"

#include "shell/command_set/command_set.h"

namespace vornw::shell {

std::vector<framework::Capability> command_capabilities(const AppHosts& h, EmbeddedPages embedded_pages) {
  // The framework's own operations have no declaration to carry a grant, so those the embedded
  // pages need are named by hand; the remote capabilities below get none of them.
  std::vector<std::string> main_commands = commands_granted_to(Pages::embedded);
  for (const char* op : {"event|listen", "event|unlisten", "window|center", "window|close", "window|destroy",
                         "window|list", "window|hide", "window|minimize", "window|set_always_on_top",
                         "window|set_focus", "window|set_maximizable", "window|set_resizable", "window|set_size",
                         "window|show", "window|start_dragging", "window|unminimize"})
    main_commands.emplace_back(op);
  auto both = [](const std::string& host) {
    return std::vector<std::string>{"https://" + host, "http://" + host};
  };
  // Gives five patterns: main_domain's subdomains over https and http, second_domain itself over
  // https, then its subdomains over both.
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
  // The loopback origins join the same capability, so pages there get the full embedded command
  // list.
  if (embedded_pages == EmbeddedPages::with_dev_server)
    embedded.insert(embedded.end(), {"http://127.0.0.1", "http://localhost"});
  return {
      {"main-embedded", {"main"}, embedded, main_commands},
      {"main-remote", {"main"}, main_remote, commands_granted_to(Pages::main_remote)},
      {"assist-remote", {"assist-*"}, assist, commands_granted_to(Pages::assist_remote)},
      {"sns-login-remote", {"sns-login-*"}, sns, commands_granted_to(Pages::sns_login_remote)},
  };
}

framework::AppConfig command_grants(const AppHosts& hosts, EmbeddedPages embedded,
                                    const framework::AssetTable* assets) {
  framework::AppConfig config;
  config.permissions = declared_permissions();
  config.capabilities = command_capabilities(hosts, embedded);
  // Only the pointer is stored, so the table must outlive the configuration.
  config.assets = assets;
  return config;
}

}  // namespace vornw::shell
