// The pay dialog placement on a real desktop (Xvfb with openbox): the library
// double opens its dialog a second after the payment starts, beside a game
// window of another process; the shell holds it on top, centred on the work
// area, until its attempts are over, even when it is dragged away.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include <gtest/gtest.h>

#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"

namespace vornw::shell {
namespace {


// The game's window program, until the object ends.
class GameWindow {
 public:
  GameWindow() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>(VORNW_PEBBLE_GAME_EXE), const_cast<char*>("800"), const_cast<char*>("600"),
                    nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buffer[64] = {};
    if (pid_ > 0) shown_ = ::read(fds[0], buffer, sizeof buffer - 1) > 0 && std::string(buffer).starts_with("shown");
    ::close(fds[0]);
  }
  ~GameWindow() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  bool shown_ = false;
};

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
  const auto info = vornw::testing::run({"xwininfo", "-id", std::to_string(window)});
  return {number_after(info.out, "Absolute upper-left X:"), number_after(info.out, "Absolute upper-left Y:")};
}

TEST(PebbleDesktop, ThePayDialogIsHeldOnTopAndCentred) {
  if (::geteuid() != 0 || !testing::enter_private_network()) GTEST_SKIP() << "needs a private network namespace";
  auto host = std::make_shared<RecordingHost>();
  sdk_pebble_bind_host(host);
  ProgramFolder folder("good");
  folder.use();
  DoubleFiles files;
  files.scenario({{"pay", {{"when", "never"}, {"dialog_after_ms", 1000}, {"dialog_ms", 4000}, {"dialog_size", {320, 200}}}}});
  ASSERT_TRUE(sdk_pebble_prepare("k"));

  GameWindow game;
  ASSERT_TRUE(game.shown());
  const SdkPebblePayRequest request{.goods_name = "g", .money = 6, .server = "s"};
  ASSERT_TRUE(sdk_pebble_pay(request, game.pid()));

  const std::string placed_text = "Pebble SDK placed the payment dialog on top and centered it on the screen.";
  ASSERT_TRUE(host->wait([&] { return !host->logs(placed_text).empty(); }, std::chrono::seconds(4)))
      << host->all_logs_text();
  const auto shown = files.journal("dialog_shown");
  ASSERT_EQ(shown.size(), 1u);
  const unsigned long dialog = shown[0]["window"];

  // The work area as the window manager publishes it.
  const auto area = vornw::testing::run({"xprop", "-root", "_NET_WORKAREA"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(area.out, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) << area.out;
  const int ax = std::stoi(m[1]), ay = std::stoi(m[2]), aw = std::stoi(m[3]), ah = std::stoi(m[4]);
  const Corner centre{ax + (aw - 320) / 2, ay + (ah - 200) / 2};

  auto at_centre = [&] {
    const Corner c = corner_of(dialog);
    return c.x == centre.x && c.y == centre.y;
  };
  ASSERT_TRUE(host->wait(at_centre, std::chrono::seconds(2))) << corner_of(dialog).x << "," << corner_of(dialog).y;
  const auto state = vornw::testing::run({"xprop", "-id", std::to_string(dialog), "_NET_WM_STATE"});
  EXPECT_NE(state.out.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state.out;

  // Dragged away, it is put back by a later attempt.
  ASSERT_EQ(vornw::testing::run({"xdotool", "windowmove", std::to_string(dialog), "0", "0"}).exit_code, 0);
  EXPECT_TRUE(host->wait(at_centre, std::chrono::seconds(2)));
  EXPECT_EQ(host->logs(placed_text).size(), 1u);

  // Without a game window: one log line, no placement.
  sdk_pebble_reset_game_session();
  ASSERT_TRUE(sdk_pebble_pay(request, 999999));
  EXPECT_TRUE(host->wait(
      [&] { return !host->logs("Pebble SDK could not find the game window for payment centering.").empty(); }));

  // No dialog at all: after the attempts, one log line.
  sdk_pebble_reset_game_session();
  files.scenario({{"pay", {{"when", "never"}}}});
  ::setenv("VORNW_PEBBLE_PLACEMENT_INTERVAL_MS", "5", 1);
  ASSERT_TRUE(sdk_pebble_pay(request, game.pid()));
  EXPECT_TRUE(host->wait(
      [&] { return !host->logs("Pebble SDK payment dialog was not available for centering.").empty(); },
      std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vornw::shell
