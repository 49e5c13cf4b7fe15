/*
 * Checks how a named window profile becomes a fitted window, first as numbers and then as window
 * calls. The geometry tests pass the size from window_profile to profile_fit_ratio and then hand
 * the ratio to profile_position. The command tests run apply_main_window_profile on a
 * RecordingWindow, which answers monitor queries from its fields and lists successful changes as
 * texts. Comparing that list pins both the values and the order of the calls.
 */
#include "shell/main/window_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

using namespace vornw::shell;
using vornw::Result;
using vornw::Status;

namespace {

// A row of the geometry table. The position is in physical pixels; the two minimum sizes are
// logical pixels after scaling and after the 320 x 240 floor.
struct GeometryCase {
  const char* label;
  Monitor monitor;
  const char* profile;
  double ratio;
  PhysicalPosition position;
  double min_width;
  double min_height;
};

// A window that records each call and can fail one of them.
class RecordingWindow : public ProfileWindow {
 public:
  std::optional<Monitor> current;
  std::optional<Monitor> primary;
  bool primary_fails = false;
  // Either current_monitor or the first word of a recorded text, such as zoom. With min the
  // clearing call would already fail, since both forms of set_min_size start with that word.
  std::string fail_on;
  std::vector<std::string> calls;

  Result<std::optional<Monitor>> current_monitor() override {
    if (fail_on == "current_monitor") return vornw::fail("no monitor info");
    return current;
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    if (primary_fails) return vornw::fail("primary failed");
    return primary;
  }
  Status set_min_size(std::optional<std::pair<double, double>> size) override {
    return record(size ? fmt::format("min {:.2f}x{:.2f}", size->first, size->second)
                       : std::string("min clear"));
  }
  Status set_inner_size(double w, double h) override {
    return record(fmt::format("size {:.2f}x{:.2f}", w, h));
  }
  Status set_zoom(double f) override { return record(fmt::format("zoom {:.5f}", f)); }
  Status set_outer_position(PhysicalPosition p) override {
    return record(fmt::format("position {},{}", p.x, p.y));
  }
  Status center() override { return record("center"); }
  Status set_resizable(bool r) override { return record(fmt::format("resizable {}", r)); }
  Status set_maximizable(bool m) override { return record(fmt::format("maximizable {}", m)); }

 private:
  Status record(std::string call) {
    // The text up to the first space names the call. For center there is no space, find gives
    // npos, and substr then returns the whole text.
    const std::string kind = call.substr(0, call.find(' '));
    // Returning before push_back keeps a refused call out of the list.
    if (!fail_on.empty() && kind == fail_on) return vornw::fail(fail_on + " refused");
    calls.push_back(std::move(call));
    return {};
  }
};

}  // namespace

// At scale 1.5 a 1920 x 1080 monitor is 1280 x 720 logical, less the margin 1264 x 704, and 704 /
// 952 is the smaller ratio for the shell profile. The fitted height is 1056 physical pixels, so y
// is (1080 - 1056) / 2 = 12. On the 200 x 100 monitor the fitted window is larger than the screen,
// and the position stays at the monitor's origin instead of going negative.
TEST(WindowProfileGeometry, FitsTheMonitor) {
  const std::vector<GeometryCase> cases = {
      {"shell on 1920x1080 keeps its size", {0, 0, 1920, 1080, 1.0}, "shell", 1.0, {240, 64}, 1180, 760},
      {"shell on 1366x768 shrinks", {0, 0, 1366, 768, 1.0}, "shell", 752.0 / 952.0, {114, 8}, 932.10, 600.34},
      {"login on 1920x1080 at 1.5 keeps its size", {0, 0, 1920, 1080, 1.5}, "login", 1.0, {285, 165}, 900, 500},
      {"shell on 1920x1080 at 1.5", {0, 0, 1920, 1080, 1.5}, "shell", 704.0 / 952.0, {161, 12}, 872.61, 562.02},
      {"second monitor to the right", {1920, 0, 1920, 1080, 1.0}, "login", 1.0, {2430, 290}, 900, 500},
      {"tiny monitor floors the area and the minimum", {0, 0, 200, 100, 1.0}, "shell", 320.0 / 1440.0, {0, 0}, 320, 240},
      {"zero scale counts as 0.01", {0, 0, 1920, 1080, 0.0}, "login", 1.0, {956, 538}, 900, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto size = window_profile(c.profile);
    ASSERT_TRUE(size);
    const double r = profile_fit_ratio(*size, c.monitor);
    EXPECT_NEAR(r, c.ratio, 1e-9);
    EXPECT_EQ(profile_position(*size, r, c.monitor), c.position);
    // profile_fit_ratio gives back the bare ratio, so the floor is applied here before comparing:
    // 1180 x 320 / 1440 is about 262 and becomes 320.
    EXPECT_NEAR(std::max(size->min_width * r, 320.0), c.min_width, 0.01);
    EXPECT_NEAR(std::max(size->min_height * r, 240.0), c.min_height, 0.01);
  }
  EXPECT_EQ(profile_fit_ratio(*window_profile("shell"), std::nullopt), 1.0);
}

TEST(WindowProfileGeometry, PositionIsRoundedHalfAwayFromZeroAndClamped) {
  // (1001 - 900) / 2 = 50.5 rounds to 51; a negative origin rounds away from zero too.
  EXPECT_EQ(profile_position({900, 500, 900, 500}, 1.0, {0, 0, 1001, 501, 1.0}), (PhysicalPosition{51, 1}));
  EXPECT_EQ(profile_position({900, 500, 900, 500}, 1.0, {-1001, 0, 1001, 500, 1.0}), (PhysicalPosition{-951, 0}));
  EXPECT_EQ(profile_position({900, 500, 900, 500}, 1.0, {1e12, -1e12, 1000, 500, 1.0}),
            (PhysicalPosition{2147483647, -2147483648}));
}

TEST(WindowProfileCommand, AppliesTheCallsInOrder) {
  RecordingWindow window;
  window.current = Monitor{0, 0, 1366, 768, 1.0};
  ASSERT_TRUE(apply_main_window_profile(&window, "shell"));
  EXPECT_EQ(window.calls, (std::vector<std::string>{
                              "min clear", "size 1137.48x752.00", "zoom 0.78992", "position 114,8",
                              "resizable false", "min 932.10x600.34", "maximizable false"}));

  // Shrinking back to login works although the old minimum was larger: it is cleared first.
  window.calls.clear();
  ASSERT_TRUE(apply_main_window_profile(&window, "login"));
  EXPECT_EQ(window.calls.front(), "min clear");
  EXPECT_EQ(window.calls[1], "size 900.00x500.00");
}

// With no current monitor the primary one is used: (1920 - 900) / 2 = 510 and (1080 - 500) / 2 =
// 290. If the query for the primary monitor fails, its error is dropped, the ratio is 1 and
// center() takes the place of a computed position.
TEST(WindowProfileCommand, FallsBackToThePrimaryMonitorThenToCentring) {
  RecordingWindow window;
  window.primary = Monitor{0, 0, 1920, 1080, 1.0};
  ASSERT_TRUE(apply_main_window_profile(&window, "login"));
  EXPECT_EQ(window.calls[3], "position 510,290");

  RecordingWindow lost;
  lost.primary_fails = true;
  ASSERT_TRUE(apply_main_window_profile(&lost, "shell"));
  EXPECT_EQ(lost.calls, (std::vector<std::string>{"min clear", "size 1440.00x952.00", "zoom 1.00000",
                                                  "center", "resizable false", "min 1180.00x760.00",
                                                  "maximizable false"}));
}

TEST(WindowProfileCommand, Errors) {
  EXPECT_EQ(apply_main_window_profile(nullptr, "login").error(), "missing main window");

  RecordingWindow window;
  for (const char* name : {"Login", "SHELL", "", " login"}) {
    EXPECT_EQ(apply_main_window_profile(&window, name).error(), std::string("unknown window profile: ") + name);
  }
  EXPECT_TRUE(window.calls.empty()) << "an unknown profile leaves the window alone";

  // The monitor is queried before the first change, so this failure leaves the list empty. Unlike
  // a failed primary query, it ends the command.
  window.fail_on = "current_monitor";
  EXPECT_EQ(apply_main_window_profile(&window, "login").error(), "no monitor info");
  EXPECT_TRUE(window.calls.empty());

  // The first failed call ends the command; the calls before it stay done.
  RecordingWindow stuck;
  stuck.current = Monitor{0, 0, 1920, 1080, 1.0};
  stuck.fail_on = "zoom";
  EXPECT_EQ(apply_main_window_profile(&stuck, "shell").error(), "zoom refused");
  EXPECT_EQ(stuck.calls, (std::vector<std::string>{"min clear", "size 1440.00x952.00"}));
}
