/*
 * Attaches the legacy_sdk_call command to a dispatcher, with a handler that looks up the account
 * SDK settings in the app for each request.
 */
#include "shell/legacy_sdk/commands.h"

#include "framework/settings.h"
#include "shell/command_set/command_set.h"
#include "shell/legacy_sdk/legacy_sdk_call.h"

namespace vornw::shell {

void add_legacy_sdk_commands(framework::Dispatcher& d) {
  attach(d, commands::legacy_sdk_call(),
         [](const framework::App& app, const Request& request) {
           return legacy_sdk_call(*framework::settings_of<AccountSdkSettings>(app), request);
         });
}

}  // namespace vornw::shell
