/*
 * Registers two commands on a dispatcher: one opens an account window through the shared child
 * window code, the other passes a finished registration to the application as an event and then
 * closes the account windows.
 */
#include "shell/assist_browser/commands.h"

#include "shell/command_set/app_event_sink.h"
#include "shell/command_set/command_set.h"
#include "shell/sns_login/child_windows.h"

namespace vornw::shell {

void add_assist_browser_commands(framework::Dispatcher& d) {
  attach(d, commands::assist_open_window(),
         [](const framework::App& app, const std::string& label, const std::string& url, const std::string& title,
            double width, double height) {
           return open_child_window(app, kAssistFamily, {label, url, title, width, height});
         });
  // The password exists only in the event payload: nothing is logged or kept.
  attach(d, commands::assist_register_pipe(),
         [](const framework::App& app, const std::string& account, const std::string& password) -> Status {
           // The event has to go out first. If it fails, the error is returned and the windows
           // stay open.
           if (auto sent = emit(app, events::assist_register_pipe_event, AssistRegisterPipe{account, password}); !sent)
             return sent;
           close_family(app, kAssistFamily);
           return {};
         });
}

}  // namespace vornw::shell
