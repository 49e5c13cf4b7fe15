// The login and account child windows in the real web view, with their
// commands (the login windows' and the account windows'), remote pages over
// HTTPS from a loopback peer and the shell's own grants.
#include "shell/assist_browser/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/test_support.h"
#include "framework/dispatch.h"
#include "framework/testdata/page_eval.h"
#include "framework/testdata/tls_peer.h"
#include "framework_test_assets.h"
#include "shell/command_set/grants.h"
#include "shell/sns_login/child_windows.h"
#include "shell/sns_login/commands.h"

namespace vornw::shell {
namespace {

using namespace std::chrono_literals;
using framework::Json;

// The input and the paragraph serve as two targets for Ctrl+A: the guard must block it on the
// paragraph and let it through in the field.
const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>page</title>
<input id="field" value="abc"><p id="text">text</p>)";

using framework::testing::eval;
using framework::testing::wait_for;

// Polls at most 200 times with 30 ms between looks, so about six seconds, because a window may
// still be listed shortly after the call that closes it. False means it was still there at the
// end.
bool wait_gone(const framework::App& app, const std::string& label) {
  for (int i = 0; i < 200; ++i) {
    if (!app.get_window(label)) return true;
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

// The scenario runs as one long script on a second thread while the application loop runs on the
// test's own. The script only records results in the locals below; they are checked after the loop
// has ended. Exit codes 2 to 6 tell which wait gave up, and 0 means the script reached its end.
TEST(ChildWindowsTest, PagesHandBackThroughTheRelaysAndTheGuardHolds) {
  vornw::testing::TempDir certs("vornw-child-windows-");
  // The third host is served by the same peer as the other two, so what sets it apart later is its
  // name and not whether it can be reached.
  framework::testing::TlsPeer peer(certs.path().string(), {"graph.qq.com", "res.vornw.com", "evil.example.org"},
                                   {{"/login.html", kPage}});
  framework::Dispatcher d;
  add_sns_login_commands(d);
  add_assist_browser_commands(d);
  auto config = command_grants(AppHosts{}, EmbeddedPages::own_origin, &framework_test_assets());

  // These are written from the script's thread through references, so they have to outlive it.
  // Each write must come before the call to exit, after which the test thread reads them without a
  // lock.
  std::string no_main, bad_url, refused;
  std::vector<std::string> local_refusals;
  Json pipe_events, msg_events, assist_events, guard, keys, twice;
  bool login_windows_closed = false, assist_kept = false, msg_kept = false, assist_closed = false;
  framework::Builder builder;
  builder.config(config)
      .web_extension_dir(VORNW_WEBEXT_DIR)
      .invoke_handler(d.handler())
      .network_for_testing(peer.proxy_url(), peer.leaf_pem_path(), peer.hosts())
      .setup([&](const framework::App& app) {
        // The script needs its own thread because setup has to return before the loop can serve
        // windows, while eval and wait_for block for an answer. The application handle is captured
        // by value, since the setup parameter is a reference that the detached thread could
        // outlive.
        std::thread([&, app] {
          const ChildWindowRequest qq{"sns-login-x", "https://graph.qq.com/login.html", "QQ登录", 600, 730};
          // No main window exists yet, so this well-formed request must fail for want of an owner.
          // The same request is used again further down, where it has to open.
          auto none = open_child_window(app, kSnsLoginFamily, qq);
          no_main = none ? "ok" : none.error();
          framework::WindowSettings s;
          s.label = "main";
          auto main = app.create_window(s);
          if (!main || !wait_for(*main, "window.__ready")) return app.exit(2);
          // The listeners must be in place before a relay fires: later steps wait for exact
          // lengths of the page's event list, and an event missed here would make those counts
          // wrong.
          eval(*main, "await window.__listen('sns-login-pipe'); await window.__listen('sns-login-msg');"
                      "await window.__listen('assist-register-pipe'); return 1;");
          auto bad = open_child_window(app, kSnsLoginFamily, {"sns-login-b", "no address", "t", 100, 100});
          bad_url = bad ? "ok" : bad.error();
          // Three addresses times two families give six refusals. A window that exists in spite of
          // the refusal adds an extra entry to the list, so the comparison at the end fails on its
          // length.
          for (const char* local : {"file:///etc/passwd", "vornw://localhost/index.html", "ftp://127.0.0.1/x"}) {
            for (const ChildWindowFamily* family : {&kSnsLoginFamily, &kAssistFamily}) {
              const std::string label = std::string(family->prefix) + "local";
              auto opened = open_child_window(app, *family, {label, local, "t", 100, 100});
              local_refusals.push_back(opened ? std::string("opened ") + local : opened.error());
              if (app.get_window(label)) local_refusals.push_back(std::string("a window for ") + local);
            }
          }

          (void)open_child_window(app, kAssistFamily, {"assist-a", "https://res.vornw.com/login.html", "注册账号", 960, 720});
          (void)open_child_window(app, kSnsLoginFamily, qq);
          // A second login window whose label is the prefix itself.
          framework::WindowSettings second;
          // This window is created directly, so the owner and the family's script, which the
          // helper would otherwise see to, are set by hand. It proves that closing the family also
          // reaches a label with nothing after the prefix.
          second.label = "sns-login";
          second.url = "https://graph.qq.com/login.html";
          second.owner = "main";
          second.user_scripts = {child_window_script(kSnsLoginFamily)};
          (void)app.create_window(second);
          auto x = app.get_window("sns-login-x");
          auto assist = app.get_window("assist-a");
          // The relay functions come from the injected scripts, so their presence shows that the
          // script has run in each page before the test calls into it.
          if (!x || !assist || !wait_for(*x, "window.sendToken") || !wait_for(*assist, "window.callback2platform"))
            return app.exit(3);

          // The guard: keys as a table, selection style once, a second run changes nothing.
          keys = eval(*x, R"(
            const cases = [['F5', {}], ['f12', {}], ['r', {ctrlKey: true}], ['I', {ctrlKey: true, shiftKey: true}],
              ['u', {metaKey: true}], ['=', {ctrlKey: true}], ['ArrowLeft', {altKey: true}], ['ContextMenu', {}],
              ['a', {ctrlKey: true}], ['i', {ctrlKey: true}], ['x', {}], ['F', {}], ['ArrowLeft', {}]];
            const out = {};
            for (const [key, mods] of cases) {
              const e = new KeyboardEvent('keydown', Object.assign({key, cancelable: true, bubbles: true}, mods));
              document.getElementById('text').dispatchEvent(e);
              out[key + JSON.stringify(mods)] = e.defaultPrevented;
            }
            const inField = new KeyboardEvent('keydown', {key: 'a', ctrlKey: true, cancelable: true, bubbles: true});
            document.getElementById('field').dispatchEvent(inField);
            out.ctrlAInField = inField.defaultPrevented;
            return out;)");
          // Running the same script text by hand imitates a second injection into a page that
          // already has it.
          const std::string script = child_window_script(kSnsLoginFamily);
          // The relay function is remembered before the second run. Finding the identical function
          // afterwards, and one style element rather than two, shows that the second run left the
          // first one's work alone.
          twice = eval(*x, "const before = window.sendToken;" + script +
                               "return {styles: document.querySelectorAll('#__vornwInteractionGuardStyle').length,"
                               " same: window.sendToken === before, guard: window.__vornwInteractionGuardInstalled};");

          // A number is sent on purpose, to see the relay turn it into text. This single call must
          // close both login windows, the one with a suffix and the one labelled with the bare
          // prefix, and leave the account window open.
          eval(*x, "window.sendToken(42); return 1;");
          if (!wait_for(*main, "window.__events.length === 1")) return app.exit(4);
          login_windows_closed = wait_gone(app, "sns-login-x") && wait_gone(app, "sns-login");
          assist_kept = app.get_window("assist-a").has_value();

          (void)open_child_window(app, kSnsLoginFamily, {"sns-login-m", "https://graph.qq.com/login.html", "t", 400, 300});
          // The earlier login windows are gone by now, so the message relay needs a fresh one.
          auto m = app.get_window("sns-login-m");
          if (!m || !wait_for(*m, "window.showMsg")) return app.exit(5);
          eval(*m, "window.showMsg({a: 1}); return 1;");
          // The result of this wait is not looked at; an event that never came shows up as a
          // mismatch in the collected messages.
          wait_for(*main, "window.__events.length === 2");
          // The next line proves that something did not happen. The pause gives a wrongly
          // triggered close time to finish, as otherwise the window could still be listed and the
          // check would pass too early.
          std::this_thread::sleep_for(300ms);
          msg_kept = app.get_window("sns-login-m").has_value();

          (void)open_child_window(app, kSnsLoginFamily, {"sns-login-e", "https://evil.example.org/login.html", "t", 400, 300});
          auto e = app.get_window("sns-login-e");
          if (!e || !wait_for(*e, "window.sendToken")) return app.exit(6);
          // The injected script is present on this host too, so the test calls the command
          // directly to see whether the grants stop it. The catch turns the rejection into text,
          // and dump adds JSON quotes, which is why success would read as ok in quotes below.
          refused = eval(*e, "try { await window.__VORNW_HOST__.invoke('sns_login_pipe', {token: 'x'}); return 'ok'; }"
                             " catch (err) { return String(err); }").dump();

          eval(*assist, "window.callback2platform('user', 'p@ss'); return 1;");
          wait_for(*main, "window.__events.length === 3");
          assist_closed = wait_gone(app, "assist-a");
          const Json events = eval(*main, "return window.__events;");
          // Events are sorted by name, so each relay is compared with its own list. A token let
          // through from the refused host would appear as a second entry among the login tokens.
          for (const auto& ev : events) {
            if (ev["event"] == "sns-login-pipe") pipe_events.push_back(ev["payload"]);
            if (ev["event"] == "sns-login-msg") msg_events.push_back(ev["payload"]);
            if (ev["event"] == "assist-register-pipe") assist_events.push_back(ev["payload"]);
          }
          app.exit(0);
        }).detach();
        return Status{};
      });
  auto code = builder.run_for_testing();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(no_main, "未找到主窗口 main");
  EXPECT_TRUE(bad_url.starts_with("无效的 snsLogin 地址: ")) << bad_url;
  // The order follows the nested loops: address outside, family inside, so login and account
  // messages alternate.
  EXPECT_EQ(local_refusals, (std::vector<std::string>{
                                "无效的 snsLogin 地址: only http and https addresses open in a window, not file",
                                "无效的链接地址: only http and https addresses open in a window, not file",
                                "无效的 snsLogin 地址: only http and https addresses open in a window, not vornw",
                                "无效的链接地址: only http and https addresses open in a window, not vornw",
                                "无效的 snsLogin 地址: only http and https addresses open in a window, not ftp",
                                "无效的链接地址: only http and https addresses open in a window, not ftp",
                            }));
  EXPECT_EQ(pipe_events, Json::array({"42"}));
  EXPECT_TRUE(login_windows_closed);
  EXPECT_TRUE(assist_kept);
  // An object arrives as its plain string conversion and not as JSON, so the fields of the page's
  // message do not survive the relay.
  EXPECT_EQ(msg_events, Json::array({"[object Object]"}));
  EXPECT_TRUE(msg_kept);
  EXPECT_NE(refused, "\"ok\"") << refused;
  EXPECT_EQ(assist_events, Json::parse(R"([{"account":"user","password":"p@ss"}])"));
  EXPECT_EQ(assist_events[0].begin().key(), "account");
  EXPECT_TRUE(assist_closed);
  EXPECT_EQ(twice, (Json{{"guard", true}, {"same", true}, {"styles", 1}}));
  const Json expected_keys = {{"F5{}", true}, {"f12{}", true}, {"r{\"ctrlKey\":true}", true},
                              {"I{\"ctrlKey\":true,\"shiftKey\":true}", true}, {"u{\"metaKey\":true}", true},
                              {"={\"ctrlKey\":true}", true}, {"ArrowLeft{\"altKey\":true}", true},
                              {"ContextMenu{}", true}, {"a{\"ctrlKey\":true}", true},
                              {"i{\"ctrlKey\":true}", false}, {"x{}", false}, {"F{}", false},
                              {"ArrowLeft{}", false}, {"ctrlAInField", false}};
  EXPECT_EQ(keys, expected_keys);
}

}  // namespace
}  // namespace vornw::shell
