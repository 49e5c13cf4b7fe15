// The main window's page script in the real web view: the top frame's link
// bridge opens only web links that frames of the origins granted
// shell_open_external_url in "main" hand it.
#include "shell/main/page_script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/test_support.h"
#include "framework/dispatch.h"
#include "framework/testdata/tls_peer.h"
#include "framework_test_assets.h"
#include "shell/main/app_config.h"

namespace vornw::shell {
namespace {

using namespace std::chrono_literals;
using framework::Json;

// Hands the address after "#" to the top frame, as the link hook of a
// cross-origin frame does.
const char* kPosterPage = R"(<!doctype html><meta charset="utf-8"><script>
  top.postMessage({ type: 'vornw:open-external-url', url: decodeURIComponent(location.hash.slice(1)) }, '*');
</script>)";

// Filled by the command handler and read by the test at the end, both under the mutex.
struct Opened {
  std::mutex mutex;
  std::vector<std::string> urls;
};

// Runs the real script in a window whose page loads frames from a granted and a foreign origin,
// and replaces the command that opens links with one that only records them.
TEST(PageScriptTest, TheLinkBridgeOpensOnlyWebLinksFromGrantedOrigins) {
  vornw::testing::TempDir certs("vornw-page-script-");
  framework::testing::TlsPeer peer(certs.path().string(), {"ardent.vornw.com", "evil.example.org"},
                                   {{"/poster.html", kPosterPage}});
  // Shared with the handler, which holds its own reference for as long as the dispatcher keeps it.
  auto opened = std::make_shared<Opened>();
  framework::Dispatcher d;
  d.add("shell_open_external_url", framework::command::plain(
                                       [opened](std::string url) -> Status {
                                         std::lock_guard lock(opened->mutex);
                                         opened->urls.push_back(url);
                                         return {};
                                       },
                                       framework::command::required<std::string>("url")));
  // The same config feeds the script's origins and the builder, so the bridge and the window's
  // rows agree on what is granted.
  auto config = app_config(AppHosts{}, &framework_test_assets());
  const auto script = main_window_page_script(link_bridge_origins(config));

  framework::Builder builder;
  builder.config(config)
      .web_extension_dir(VORNW_WEBEXT_DIR)
      .invoke_handler(d.handler())
      .network_for_testing(peer.proxy_url(), peer.leaf_pem_path(), peer.hosts())
      .setup([&](const framework::App& app) {
        // The steps below sleep and wait for the page, so they run on their own thread and setup
        // can return. The thread is detached and therefore copies the app and the script.
        std::thread([app, script] {
          framework::WindowSettings s;
          s.label = "main";
          s.url = "index.html";
          s.user_scripts = {script};
          auto w = app.create_window(s);
          if (w) {
            // Polls for at most 300 times 30 ms, about 9 s, until the page reports that it is
            // ready.
            for (int i = 0; i < 300; ++i) {
              auto ready = w->evaluate_for_testing("return !!window.__ready;");
              if (ready && *ready == Json(true)) break;
              std::this_thread::sleep_for(30ms);
            }
            (void)w->evaluate_for_testing(R"(
              const posts = [
                'https://ardent.vornw.com/poster.html#' + encodeURIComponent('https://ardent.vornw.com/news?a=1&b=2'),
                'https://ardent.vornw.com/poster.html#' + encodeURIComponent('javascript:alert(1)'),
                'https://ardent.vornw.com/poster.html#' + encodeURIComponent('file:///etc/passwd'),
                'https://evil.example.org/poster.html#' + encodeURIComponent('https://evil.example.org/x'),
              ];
              for (const src of posts) {
                const f = document.createElement('iframe');
                f.src = src;
                document.body.appendChild(f);
              }
              return 1;)");
            // A refused link gives no signal to wait for, so all four frames get a fixed time to
            // load and post.
            std::this_thread::sleep_for(3s);
          }
          // Also reached when the window could not be created, so that the run ends and the test
          // fails on the empty list instead of hanging.
          app.exit(0);
        }).detach();
        return Status{};
      });
  auto code = builder.run_for_testing();
  ASSERT_TRUE(code) << code.error();
  std::lock_guard lock(opened->mutex);
  // One of four posts remains. The javascript: and file: links come from a granted origin but are
  // not web links; the last is a web link but its frame's origin is not granted.
  EXPECT_EQ(opened->urls, std::vector<std::string>{"https://ardent.vornw.com/news?a=1&b=2"});
}

}  // namespace
}  // namespace vornw::shell
