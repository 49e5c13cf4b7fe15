// Opens storage.html?mode=<argv[1]> with the data folder named by
// WEBVIEW2_USER_DATA_FOLDER and prints the page's report as one JSON line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/dispatch.h"
#include "framework_test_assets.h"

using namespace vornw::framework;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "read";
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fprintf(stderr, "storage probe timed out\n");
    std::_Exit(3);
  }).detach();
  Dispatcher d;
  d.add("probe_report", command::plain(
                            [](App app, Json report) -> vornw::Status {
                              std::printf("%s\n", report.dump().c_str());
                              std::fflush(stdout);
                              app.exit(0);
                              return {};
                            },
                            command::app, command::required<Json>("report")));
  AppConfig config;
  config.assets = &framework_test_assets();
  config.permissions = {{"allow-probe", {"probe_report"}}};
  config.capabilities = {{"probe", {"main"}, {"vornw://localhost"}, {"probe_report"}}};
  config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
  Builder builder;
  builder.config(config).web_extension_dir(VORNW_WEBEXT_DIR).invoke_handler(d.handler()).setup([mode](const App& app) {
    WindowSettings s;
    s.label = "main";
    s.url = "storage.html?mode=" + mode;
    s.visible = false;
    auto w = app.create_window(s);
    if (!w) return vornw::Status(vornw::fail(w.error()));
    return vornw::Status{};
  });
  auto status = builder.run();
  std::fprintf(stderr, "failed to run: %s\n", status.error().c_str());
  return 101;
}
