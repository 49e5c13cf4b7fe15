// The main window around a game run, in a real application under Xvfb: hidden
// while the client runs, shown, unminimised and focused (and no longer kept
// above) once it has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/app.h"
#include "platform/process.h"
#include "shell/game_launch/launch_chain.h"
#include "testkit/support/game_runtime/runtime_test_support.h"
#include "testkit/support/game_runtime/signed_programs_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
namespace rt = runtime_testing;
using namespace std::chrono_literals;

constexpr const char* kTitle = "vornw-launch-window-test";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string active_window_name() {
  platform::ProcessOptions o;
  o.program = "xdotool";
  o.args = {"getactivewindow", "getwindowname"};
  auto r = platform::run_process(o, 5s);
  if (!r) return "<" + r.error() + ">";
  std::string name = r->out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

TEST(LaunchWindow, MainIsHiddenWhileTheGameRunsAndComesBackFocused) {
  rt::LoggedSandbox sandbox;
  const fs::path game = sandbox.root() / "game";
  fs::create_directories(game);
  const rt::TestPublisher publisher(sandbox.root() / "pki");
  publisher.sign(VORNW_ARDENT_DOUBLE, game / "Ardent.exe");
  const fs::path stop = sandbox.root() / "stop";
  sandbox.write("ardent.json", nlohmann::json{{"run_ms", 20000}, {"stop_file", stop.string()}}.dump());
  ::setenv("VORNW_ARDENT_SCENARIO", (sandbox.root() / "ardent.json").c_str(), 1);
  ::setenv("VORNW_ARDENT_JOURNAL", (sandbox.root() / "ardent.jsonl").c_str(), 1);
  RuntimeTimings t;
  t.updater_wait_poll = 50ms;

  auto state = std::make_shared<LegacyRuntimeState>();
  framework::Builder builder;
  builder.manage(state);
  builder.manage(t);
  builder.manage(publisher.probe());
  builder.web_extension_dir(VORNW_WEBEXT_DIR);
  bool shown_before = false, minimized_before = false, hidden_while_running = false, shown_after = false, on_top_after = true,
       minimized_after = true;
  std::string focused_after;
  std::string status_after;
  builder.setup([&](const framework::App& app) -> Status {
    std::thread([&, app] {
      framework::WindowSettings s;
      s.label = "main";
      s.title = kTitle;
      s.width = 400;
      s.height = 300;
      auto window = app.create_window(s);
      if (!window) {
        app.exit(2);
        return;
      }
      // The window starts minimised and kept above nothing: the chain must undo
      // the first. It is minimised once the window manager shows it (and gives
      // it the focus, as to every new window), and the chain starts once the
      // window manager has minimised it, as a player's window is long before a
      // game starts. A minimise sent while the window manager was still taking
      // the new window on was lost, or crossed the chain's hide, show and
      // focus, and left the shown window without the focus.
      shown_before = wait_until([&] { return active_window_name() == kTitle; }, 20s);
      (void)window->minimize();
      minimized_before = wait_until([&] { return window->is_minimized().value_or(false); }, 10s);
      RuntimeProcessState first;
      first.game_id = "82";
      first.status = "launching";
      (void)store_runtime_state(*state, first);
      LaunchJob job{LaunchGameRequest{.game_id = "82", .account_id = "a"}, game, game / "Ardent.exe", true};
      std::thread chain([&, app, job]() mutable { run_launch_chain(app, state, std::move(job)); });
      wait_until([&] { return runtime_process_get(*state, {"82"})->status == "running"; }, 10s);
      hidden_while_running =
          wait_until([&] { return window->is_visible() == Result<bool>(false); }, 5s);
      sandbox.write("stop", "");
      chain.join();
      status_after = runtime_process_get(*state, {"82"})->status;
      shown_after = wait_until([&] { return window->is_visible() == Result<bool>(true); }, 5s);
      wait_until([&] { return active_window_name() == kTitle; }, 5s);
      focused_after = active_window_name();
      on_top_after = window->is_always_on_top().value_or(true);
      minimized_after = window->is_minimized().value_or(true);
      app.exit(0);
    }).detach();
    return {};
  });
  auto code = builder.run_for_testing();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(shown_before);
  EXPECT_TRUE(minimized_before);
  EXPECT_TRUE(hidden_while_running);
  EXPECT_EQ(status_after, "exited") << [&] {
    std::string log;
    for (const auto& entry : sandbox.entries()) log += entry.dump() + "\n";
    return log;
  }();
  EXPECT_TRUE(shown_after);
  EXPECT_FALSE(minimized_after);
  EXPECT_FALSE(on_top_after);
  EXPECT_EQ(focused_after, kTitle);
  ::unsetenv("VORNW_ARDENT_SCENARIO");
  ::unsetenv("VORNW_ARDENT_JOURNAL");
}

}  // namespace
}  // namespace vornw::shell
