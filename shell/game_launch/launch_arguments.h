#pragma once
// What the game client gets before it starts: the login file `VornLogin.ini`
// copied from the program folder into the game folder (for the "VornLogin"
// channel), and its command-line arguments, logged with the token masked.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/records/launch_records.h"

namespace vornw::shell {

// Copies `VornLogin.ini` from the program folder into `install_dir`, keeping
// its mode, only when the context's source type is "VornLogin". Its outcome
// is logged under "runtime.launch.vornlogin"; it never stops the launch.
void copy_login_ini(const LaunchGameRequest& request, const std::filesystem::path& install_dir);

// The client's argument list (legacy_launch_arguments with the partner SDK's
// port, read for host "36" only), logged as "已生成游戏启动参数。" with the
// token's and the effective token's shape and the arguments with every
// occurrence of the token masked as "***". Never fails.
std::vector<std::string> build_launch_arguments(const LaunchGameRequest& request);

}  // namespace vornw::shell
