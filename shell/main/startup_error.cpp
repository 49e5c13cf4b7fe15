/*
 * Builds the two start-up error boxes: both share a title and the error kind, and each sets the
 * caller's message between a fixed opening and a fixed piece of advice.
 */
#include "shell/main/startup_error.h"

#include <fmt/format.h>

#include "platform/message_box.h"

namespace vornw::shell {

void show_startup_error(std::string_view message) {
  platform::show_message_box(
      "WebView2 运行环境检查失败",
      fmt::format("客户端无法准备 Microsoft Edge WebView2 Runtime。\n\n{}\n\n请检查网络后重启客户端。", message),
      platform::MessageBoxKind::error);
}

void show_web_engine_error(std::string_view message) {
  platform::show_message_box("WebView2 运行环境检查失败",
                             fmt::format("客户端需要更新系统的 WebKitGTK 运行库。\n\n{}\n\n更新后请重启客户端。", message),
                             platform::MessageBoxKind::error);
}

}  // namespace vornw::shell
