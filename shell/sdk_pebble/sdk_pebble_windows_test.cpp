// Who hears an account change: the SDK's events go out to every window, and
// the framework hands an event only to pages allowed to listen. The front end
// in `main` gets `pebble-sdk-account-changed`; a QQ/WeChat login page in a
// window labelled "sns-login-…" asks for it too and never gets it.
#include <gtest/gtest.h>

#include <thread>

#include "base/test_support.h"
#include "framework/application.h"
#include "framework/testdata/page_eval.h"
#include "framework/testdata/tls_peer.h"
#include "framework_test_assets.h"
#include "shell/command_set/grants.h"
#include "shell/sdk_pebble/commands.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"
#include "shell/sns_login/child_windows.h"

namespace vornw::shell {
namespace {

using framework::Json;
using framework::testing::eval;
using framework::testing::wait_for;

const char* kLoginPage = R"(<!doctype html><meta charset="utf-8"><title>login</title><p>login</p>)";

TEST(PebbleAccountChangeWindows, ReachesTheMainWindowAndNoLoginWindow) {
  vornw::testing::TempDir certs("vornw-pebble-windows-");
  framework::testing::TlsPeer peer(certs.path().string(), {"graph.qq.com"}, {{"/login.html", kLoginPage}});
  auto config = command_grants(AppHosts{}, EmbeddedPages::own_origin, &framework_test_assets());

  Json main_events, login_listen, login_events, login_events_after_second;
  framework::Builder builder;
  builder.config(config)
      .web_extension_dir(VORNW_WEBEXT_DIR)
      .network_for_testing(peer.proxy_url(), peer.leaf_pem_path(), peer.hosts())
      .setup([&](const framework::App& app) {
        sdk_pebble_bind_app(app);
        std::thread([&, app] {
          framework::WindowSettings s;
          s.label = "main";
          auto main = app.create_window(s);
          if (!main || !wait_for(*main, "window.__ready")) return app.exit(2);
          eval(*main, "await window.__listen('pebble-sdk-account-changed'); return 1;");

          const std::string label = "sns-login-1765880000000";
          if (auto opened = open_child_window(app, kSnsLoginFamily,
                                              {label, "https://graph.qq.com/login.html", "QQ登录", 600, 730});
              !opened)
            return app.exit(3);
          auto login = app.get_window(label);
          if (!login || !wait_for(*login, "window.sendToken")) return app.exit(4);
          // The login page asks to hear the event; whatever comes is recorded.
          login_listen = eval(*login, R"(
            window.__got = [];
            try {
              await window.__VORNW_HOST__.listen('pebble-sdk-account-changed', (e) => window.__got.push(e));
              return 'listening';
            } catch (err) { return 'refused: ' + String(err); })");

          sdk_pebble_login_callback("username=u&time=t&fcm=f&uid=9&token=x", true);
          if (!wait_for(*main, "window.__events.length === 1")) return app.exit(5);
          login_events = eval(*login, "return window.__got;");
          // A second change: the main thread hands events to the windows one
          // event after the other, so once `main` has the second one, the
          // first has been handed to every window.
          sdk_pebble_login_callback("username=v&time=t&fcm=f&uid=9&token=y", true);
          if (!wait_for(*main, "window.__events.length === 2")) return app.exit(6);
          login_events_after_second = eval(*login, "return window.__got;");
          main_events = eval(*main, "return window.__events.map((e) => [e.event, e.payload]);");
          app.exit(0);
        }).detach();
        return Status{};
      });
  auto code = builder.run_for_testing();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(main_events, Json::parse(R"([
    ["pebble-sdk-account-changed", {"closed": false, "raw": "username=u&time=t&fcm=f&uid=9&token=x", "ticket": "u|t|f|9|x"}],
    ["pebble-sdk-account-changed", {"closed": false, "raw": "username=v&time=t&fcm=f&uid=9&token=y", "ticket": "v|t|f|9|y"}]
  ])"));
  ASSERT_TRUE(login_listen.is_string()) << login_listen.dump();
  EXPECT_TRUE(login_listen.get<std::string>().starts_with("refused: ")) << login_listen.dump();
  EXPECT_EQ(login_events, Json::array());
  EXPECT_EQ(login_events_after_second, Json::array());
}

}  // namespace
}  // namespace vornw::shell
