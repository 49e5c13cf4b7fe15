#pragma once
// Child windows of the main window that show remote account pages: the QQ and
// WeChat login windows (labels beginning "sns-login") and the account windows
// (labels beginning "assist-"). What their pages hand back goes to the front
// end in `main` as the commands' events.
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace vornw::shell {

struct ChildWindowFamily {
  std::string_view prefix;       // "sns-login" or "assist-"
  std::string_view invalid_url;  // the open call's text for a bad address, before the parser's
  std::string_view kind;         // "sns" or "assist": which page functions the bridge defines
};
extern const ChildWindowFamily kSnsLoginFamily;
extern const ChildWindowFamily kAssistFamily;

struct ChildWindowRequest {
  std::string label, url, title;
  double width = 0, height = 0;
};

// Whether the label begins with the prefix, byte for byte ("sns-login" itself belongs).
bool in_family(std::string_view label, std::string_view prefix);

// The script every page of a family's window runs: the interaction guard, then
// the family's bridge.
std::string child_window_script(const ChildWindowFamily& family);
std::string_view child_window_script_source();

// Asks every open window of the family to close; failures are ignored.
void close_family(const framework::App& app, const ChildWindowFamily& family);

// The address a family's window opens, as it is sent: http and https only.
// Errors: family.invalid_url + the parser's text, family.invalid_url + "only
// http and https addresses open in a window, not {scheme}".
Result<std::string> child_window_address(const ChildWindowFamily& family, std::string_view url);

// Closes the family's windows, then opens a new one owned by `main` and centred
// on it. Errors: those of child_window_address, "未找到主窗口 main", the
// framework's text.
Status open_child_window(const framework::App& app, const ChildWindowFamily& family, const ChildWindowRequest& request);

}  // namespace vornw::shell
