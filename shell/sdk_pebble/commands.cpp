#include "shell/sdk_pebble/commands.h"

#include "shell/command_set/command_set.h"
#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"

namespace vornw::shell {

void add_sdk_pebble_commands(framework::Dispatcher& d) {
  attach(d, commands::sdk_pebble_login(),
         [](const framework::App& app, const SdkPebbleConfig& config) -> Result<SdkPebbleStatus> {
           sdk_pebble_bind_app(app);
           if (auto prepared = sdk_pebble_prepare(config.app_key); !prepared) return fail(prepared.error());
           sdk_pebble_request_login(false);
           return sdk_pebble_status();
         });
  attach(d, commands::sdk_pebble_pay(), [](const SdkPebblePayRequest& request) { return sdk_pebble_pay(request, 0); });
  attach(d, commands::sdk_pebble_status(), [] { return sdk_pebble_status(); });
}

}  // namespace vornw::shell
