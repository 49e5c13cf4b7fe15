/*
 * Opens and closes the child windows of two label families, one for logins and one for assist
 * pages. An open request passes the address check, then the check for `main`, then the closing of
 * the family's windows, and last the creation of the new window with the family's script. No list
 * of windows is kept here: closing goes through what the app reports and picks by label prefix.
 */
#include "shell/sns_login/child_windows.h"

#include <nlohmann/json.hpp>

#include "shell/legacy_sdk/web_address.h"

namespace vornw::shell {

const ChildWindowFamily kSnsLoginFamily{"sns-login", "无效的 snsLogin 地址: ", "sns"};
const ChildWindowFamily kAssistFamily{"assist-", "无效的链接地址: ", "assist"};

bool in_family(std::string_view label, std::string_view prefix) {
  // A label shorter than the prefix is out at once: "assist" has 6 bytes against the 7 of
  // "assist-".
  return label.size() >= prefix.size() && label.compare(0, prefix.size(), prefix) == 0;
}

std::string child_window_script(const ChildWindowFamily& family) {
  const bool sns = family.kind == "sns";
  const nlohmann::json settings = {
      {"kind", family.kind},
      {"flag", sns ? "__vornwSnsBridge" : "__vornwAssistRegisterBridge"},
      {"prefix", sns ? "[vornw-sns]" : "[vornw-assist]"},
      {"unreachable", sns ? "当前文档无法访问宿主的 invoke 函数（授权页位于跨域框架中时常见）"
                          : "当前文档无法访问宿主的 invoke 函数"},
      {"rejected", sns ? " 被拒或失败：" : " 失败："}};
  // The settings become the argument of a call, so the source text must end in something callable;
  // dump() takes care of quoting the texts.
  return std::string(child_window_script_source()) + "(" + settings.dump() + ");\n";
}

void close_family(const framework::App& app, const ChildWindowFamily& family) {
  for (const auto& window : app.windows())
    if (in_family(window.label(), family.prefix)) (void)window.close();
}

Result<std::string> child_window_address(const ChildWindowFamily& family, std::string_view url) {
  auto address = WebAddress::parse(url);
  if (!address) return fail(std::string(family.invalid_url) + address.error());
  // A bridged window shows remote web pages only: never a local file, the
  // shell's own pages or another protocol.
  const std::string scheme = address->scheme();
  if (scheme != "http" && scheme != "https")
    return fail(std::string(family.invalid_url) + "only http and https addresses open in a window, not " + scheme);
  return address->full_text();
}

Status open_child_window(const framework::App& app, const ChildWindowFamily& family, const ChildWindowRequest& request) {
  auto address = child_window_address(family, request.url);
  if (!address) return fail(address.error());
  if (!app.get_window("main")) return fail("未找到主窗口 main");
  // Comes after both checks, so a refused request leaves the family's open windows alone.
  close_family(app, family);
  framework::WindowSettings settings;
  settings.label = request.label;
  settings.url = std::move(*address);
  settings.title = request.title;
  settings.width = request.width;
  settings.height = request.height;
  settings.center = true;
  settings.owner = "main";
  settings.user_scripts = {child_window_script(family)};
  auto window = app.create_window(std::move(settings));
  if (!window) return fail(window.error());
  return {};
}

}  // namespace vornw::shell
