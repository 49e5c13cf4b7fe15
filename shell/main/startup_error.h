#pragma once
// The start-up error box, for a failed runtime check and a failed hand-off to
// the launcher.
#include <string_view>

namespace vornw::shell {

// Shows the modal box "WebView2 运行环境检查失败" with the error icon and the text
// "客户端无法准备 Microsoft Edge WebView2 Runtime。\n\n{message}\n\n请检查网络后重启客户端。".
void show_startup_error(std::string_view message);

}  // namespace vornw::shell
