#pragma once
// The shell's application configuration: the content-security policy of the
// embedded pages and the command grants of shell/command_set
// (permission sets and capabilities from the command set's declarations). The
// framework enforces it; the host names are settings of the build.
#include <string>
#include <vector>

#include "framework/app_config.h"
#include "shell/command_set/grants.h"

namespace vornw::shell {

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
