#include "shell/sns_login/commands.h"

#include <string>

#include "shell/command_set/app_event_sink.h"
#include "shell/command_set/command_set.h"
#include "shell/sns_login/child_windows.h"

namespace vornw::shell {

void add_sns_login_commands(framework::Dispatcher& d) {
  attach(d, commands::sns_login_open_window(),
         [](const framework::App& app, const std::string& label, const std::string& url, const std::string& title,
            double width, double height) {
           return open_child_window(app, kSnsLoginFamily, {label, url, title, width, height});
         });
  attach(d, commands::sns_login_pipe(), [](const framework::App& app, const std::string& token) -> Status {
    // To `main`, else to every window; refused by both, the call fails with the
    // framework's text and the windows stay.
    if (auto sent = emit(app, events::sns_login_pipe_event, token); !sent) return sent;
    close_family(app, kSnsLoginFamily);
    return {};
  });
  attach(d, commands::sns_login_msg(), [](const framework::App& app, const std::string& msg) {
    return emit(app, events::sns_login_msg_event, msg);
  });
}

}  // namespace vornw::shell
