// The pay dialog placement over a scripted desktop: which window is taken,
// where it goes, and the traces it leaves.
#include <gtest/gtest.h>

#include "shell/sdk_pebble/sdk_pebble_internal.h"
#include "shell/sdk_pebble/sdk_pebble_pay.h"
#include "shell/sdk_pebble/sdk_pebble_test_support.h"
#include "testkit/pebble/fake_windows.h"

namespace vornw::shell {
namespace {

using testkit::FakeWindows;

// Calls place_pay_dialog on a scripted desktop and checks which window it moves, where to, and
// what it logs. The fixture binds a recording host and sets up a work area, a game window and
// window 2, which the tests pass as the snapshot of windows that are not a new dialog. The call
// goes through its attempts before it returns, so the recorded moves, listings and logs can be
// read directly afterwards.
constexpr std::uint32_t kGame = 100;

class PebblePlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pause of 1 ms keeps the 100 attempts of a placement short.
    host_->edit_settings([](SdkPebbleSettings& s) { s.placement_interval_ms = 1; });
    sdk_pebble_bind_host(host_);
    // With a dialog 1102 wide the difference is odd and negative, so truncation (-50) can be told
    // from rounding down (-51).
    desktop_.set_work_area({0, 0, 1001, 767});
    desktop_.add(1, {.pid = kGame, .rect = {0, 0, 800, 600}});
    desktop_.add(2, {.pid = 300, .rect = {10, 10, 110, 60}});
  }

  std::vector<platform::WindowHandle> moved_windows() {
    std::vector<platform::WindowHandle> out;
    for (const auto& m : desktop_.moves()) out.push_back(m.window);
    return out;
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  FakeWindows desktop_;
};

TEST_F(PebblePlacement, ANewDialogIsCentredWithTruncatingDivisionAtEveryAttempt) {
  desktop_.add(3, {.pid = 200, .rect = {5, 5, 1107, 206}, .appears_at_listing = 5});
  place_pay_dialog(desktop_, kGame, {2}, 0);
  const auto moves = desktop_.moves();
  // Listing 1 finds the game window and listings 2 to 101 are the attempts; a dialog present from
  // listing 5 misses three of the 100.
  ASSERT_EQ(moves.size(), 97u);  // listings 5 to 101
  for (const auto& m : moves) {
    EXPECT_EQ(m.window, 3u);
    EXPECT_EQ(m.x, -50);  // (1001 - 1102) / 2, toward zero
    // The rectangle holds edges, so the height is 206 - 5 = 201 and y is (767 - 201) / 2.
    EXPECT_EQ(m.y, 283);
  }
  const auto placed = host_->logs("Pebble SDK placed the payment dialog on top and centered it on the screen.");
  // Success is logged once, not once per move.
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].details, (json{{"game_pid", kGame}, {"payment_window_pid", 200}}));
  EXPECT_TRUE(host_->logs("Pebble SDK payment dialog was not available for centering.").empty());
  auto guard = pebble_state().lock.lock();
  EXPECT_EQ(pebble_state().data.pay_dialog_window, 3u);
}

TEST_F(PebblePlacement, CandidatesComeInTheirOrder) {
  struct Case {
    const char* name;
    platform::WindowHandle previous;
    platform::WindowHandle foreground;
    platform::WindowHandle failing;
    platform::WindowHandle expected;
  };
  const std::vector<Case> cases = {
      {"the previous dialog first, though it is in the snapshot", 2, 0, 0, 2},
      {"the active window before the enumeration order", 0, 4, 0, 4},
      {"an active window of the snapshot is no candidate", 0, 2, 0, 3},
      {"a failing move passes to the next", 2, 0, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows desktop;
    desktop.add(1, {.pid = kGame, .rect = {0, 0, 800, 600}});
    desktop.add(2, {.pid = 300, .rect = {10, 10, 110, 60}});
    desktop.add(3, {.pid = 200, .rect = {0, 0, 100, 100}});
    desktop.add(4, {.pid = 201, .rect = {0, 0, 100, 100}});
    desktop.set_foreground(c.foreground);
    if (c.failing) desktop.fail_moves_of(c.failing);
    place_pay_dialog(desktop, kGame, {2}, c.previous);
    const auto moves = desktop.moves();
    // The dialogs exist from the first attempt, so every attempt records one move; a refused move
    // adds none.
    ASSERT_EQ(moves.size(), 100u);
    EXPECT_EQ(moves.front().window, c.expected);
    EXPECT_EQ(moves.back().window, c.expected);
  }
}

TEST_F(PebblePlacement, WithoutAGameWindowOrADialogOnlyALogLine) {
  place_pay_dialog(desktop_, 555, {}, 0);
  EXPECT_EQ(host_->logs("Pebble SDK could not find the game window for payment centering.").size(), 1u);
  // Without a game window the call ends after its first listing and makes no attempts.
  EXPECT_EQ(desktop_.listings(), 1);
  place_pay_dialog(desktop_, kGame, {2}, 0);
  EXPECT_TRUE(desktop_.moves().empty());
  const auto missing = host_->logs("Pebble SDK payment dialog was not available for centering.");
  // The attempts find only the game's window and the snapshot's, and a single line reports them
  // all.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].details, (json{{"game_pid", kGame}}));
}

}  // namespace
}  // namespace vornw::shell
