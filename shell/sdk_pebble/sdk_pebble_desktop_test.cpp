// The pay dialog placement on a real desktop (a private Xvfb with openbox):
// the library double opens its dialog a second after the payment starts,
// beside a game window of another process; the shell holds it on top, centred
// on the work area, until its attempts are over, even when it is dragged away.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <regex>

#include <gtest/gtest.h>

#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"
#include "testkit/pebble/private_desktop.h"

namespace vornw::shell {
namespace {

using namespace std::chrono_literals;
using testkit::DesktopClock;
using testkit::run_tool;

// The game's window program, until the object ends.
class GameWindow {
 public:
  GameWindow() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = testkit::spawn_child({VORNW_PEBBLE_GAME_EXE, "800", "600", "15000"}, fds[1]);
    ::close(fds[1]);
    if (pid_ > 0) said_ = testkit::read_line_until(fds[0], DesktopClock::now() + 20s);
    ::close(fds[0]);
  }
  ~GameWindow() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    testkit::reap_until(pid_, DesktopClock::now() + 5s);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool shown() const { return said_.starts_with("shown "); }
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  std::string said_;
};

// The threads of this process by id.
std::set<std::string> threads() {
  std::set<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) out.insert(task.path().filename());
  return out;
}

// Waits until every thread started since `before` has ended (the placement
// threads and the double's dialog).
bool only_threads_of(const std::set<std::string>& before, std::chrono::milliseconds limit) {
  const auto end = DesktopClock::now() + limit;
  for (;;) {
    const auto now = threads();
    if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return true;
    if (DesktopClock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int number_after(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s*(-?\d+))"))) return INT32_MIN;
  return std::stoi(m[1]);
}

struct Corner {
  int x;
  int y;
};
Corner corner_of(unsigned long window) {
  const auto info = run_tool({"xwininfo", "-id", std::to_string(window)});
  return {number_after(info.out, "Absolute upper-left X:"), number_after(info.out, "Absolute upper-left Y:")};
}

TEST(PebbleDesktop, ThePayDialogIsHeldOnTopAndCentred) {
  if (::geteuid() != 0 || !testing::enter_private_network()) GTEST_SKIP() << "needs a private network namespace";
  // Started inside the private network, the display answers this process only.
  testkit::PrivateDesktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  std::set<std::string> idle_threads;
  // Also after a failed check, the desktop goes only after the threads that use it.
  struct AfterThreads {
    const std::set<std::string>& idle;
    ~AfterThreads() {
      if (!idle.empty()) only_threads_of(idle, 30s);
    }
  } after_threads{idle_threads};

  auto host = std::make_shared<RecordingHost>();
  sdk_pebble_bind_host(host);
  ProgramFolder folder("good");
  folder.use();
  DoubleFiles files;
  // Attempts every 100 ms: the series outlasts the checks below on a loaded machine.
  host->edit_settings([](SdkPebbleSettings& s) { s.placement_interval_ms = 100; });
  files.scenario({{"pay", {{"when", "never"}, {"dialog_after_ms", 1000}, {"dialog_ms", 9000}, {"dialog_size", {320, 200}}}}});
  ASSERT_TRUE(sdk_pebble_prepare("k"));
  idle_threads = threads();

  GameWindow game;
  ASSERT_TRUE(game.shown()) << game.said() << run_tool({"xlsclients", "-l"}).out
                            << run_tool({"xprop", "-root"}).out;
  const SdkPebblePayRequest request{.goods_name = "g", .money = 6, .server = "s"};
  ASSERT_TRUE(sdk_pebble_pay(request, game.pid()));

  const std::string placed_text = "Pebble SDK placed the payment dialog on top and centered it on the screen.";
  ASSERT_TRUE(host->wait([&] { return !host->logs(placed_text).empty(); }, 8s)) << host->all_logs_text();
  const auto shown = files.journal("dialog_shown");
  ASSERT_EQ(shown.size(), 1u);
  const unsigned long dialog = shown[0]["window"];

  // The work area as the window manager publishes it.
  const auto area = run_tool({"xprop", "-root", "_NET_WORKAREA"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(area.out, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) << area.out;
  const int ax = std::stoi(m[1]), ay = std::stoi(m[2]), aw = std::stoi(m[3]), ah = std::stoi(m[4]);
  const Corner centre{ax + (aw - 320) / 2, ay + (ah - 200) / 2};

  auto at_centre = [&] {
    const Corner c = corner_of(dialog);
    return c.x == centre.x && c.y == centre.y;
  };
  ASSERT_TRUE(host->wait(at_centre, 4s)) << corner_of(dialog).x << "," << corner_of(dialog).y;
  const auto state = run_tool({"xprop", "-id", std::to_string(dialog), "_NET_WM_STATE"});
  EXPECT_NE(state.out.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state.out;

  // Dragged away, it is put back by a later attempt.
  ASSERT_EQ(run_tool({"xdotool", "windowmove", std::to_string(dialog), "0", "0"}).exit_code, 0);
  EXPECT_TRUE(host->wait(at_centre, 4s));
  EXPECT_EQ(host->logs(placed_text).size(), 1u);
  // The series and the dialog end on their own; the next payments start after them.
  ASSERT_TRUE(only_threads_of(idle_threads, 30s));

  // Without a game window: one log line, no placement. The later payments
  // open no dialog (one opened here would be a new window for the next).
  sdk_pebble_reset_game_session();
  files.scenario({{"pay", {{"when", "never"}}}});
  ASSERT_TRUE(sdk_pebble_pay(request, 999999));
  EXPECT_TRUE(host->wait(
      [&] { return !host->logs("Pebble SDK could not find the game window for payment centering.").empty(); }));

  // No dialog at all: after the attempts, one log line.
  sdk_pebble_reset_game_session();
  host->edit_settings([](SdkPebbleSettings& s) { s.placement_interval_ms = 5; });
  ASSERT_TRUE(sdk_pebble_pay(request, game.pid()));
  EXPECT_TRUE(host->wait(
      [&] { return !host->logs("Pebble SDK payment dialog was not available for centering.").empty(); }, 30s));
  EXPECT_EQ(host->logs(placed_text).size(), 1u) << host->all_logs_text();
  // Nothing talks to the desktop any more when it goes.
  EXPECT_TRUE(only_threads_of(idle_threads, 30s));
}

}  // namespace
}  // namespace vornw::shell
