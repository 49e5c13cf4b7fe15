#pragma once
// The start-up error box, for a failed runtime check and a failed hand-off to
// the launcher.
#include <string_view>

namespace vornw::shell {

// Shows the modal box "WebView2 运行环境检查失败" with the error icon and the text
// "客户端无法准备 Microsoft Edge WebView2 Runtime。\n\n{message}\n\n请检查网络后重启客户端。".
void show_startup_error(std::string_view message);

// The same box for a web engine below the bar, which only the system's
// package can bring up: "客户端需要更新系统的 WebKitGTK 运行库。\n\n{message}\n\n更新后请重启客户端。".
void show_web_engine_error(std::string_view message);

}  // namespace vornw::shell
