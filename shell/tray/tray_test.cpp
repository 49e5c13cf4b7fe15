/*
 * Exercises the tray's quit handshake, its menu and pointer events, and the settings of its icon.
 * A recording host takes the place of the application and turns log lines, window calls, quit
 * events and exits into one ordered list of strings, which the tests compare as a whole. A quit
 * can finish on a timer after the call that asked for it has returned, so the list is guarded by a
 * mutex, and tests either wait for an entry or sleep past the shortened delay. The icon settings
 * are taken from a headless application instead, and their warning is read back from its log
 * files.
 */
#include "shell/tray/tray.h"
#include "shell/tray/tray_icon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/linknode/linknode.h"

using namespace std::chrono_literals;
using namespace vornw::shell;
using vornw::DiagnosticLogLevel;

namespace {

// Host and event sink in one object, so that events sent and window calls land in the same list
// and their relative order can be checked.
class RecordingHost : public TrayHost, public vornw::shell::EventSink {
 public:
  // A short wait for the front end's answer, for the tests.
  RecordingHost() { state.quit_fallback_delay = 150ms; }

  // These switches have no lock: a test sets them before it calls the tray code, and they stay
  // unchanged from then on.
  bool emit_ok = true;
  bool window = true;
  bool show_fails = false;

  void log(DiagnosticLogLevel level, std::string_view category, std::string_view message,
           std::optional<nlohmann::json> details) override {
    // One entry is the level's number, the category and the message, followed by the details as
    // compact JSON only when there are any, as in `1 platform.tray ... {"error":"window gone"}`.
    add(std::to_string(int(level)) + " " + std::string(category) + " " + std::string(message) +
        (details ? " " + details->dump() : ""));
  }
  TrayRuntimeState& tray_state() override { return state; }
  EventSink& events() override { return *this; }
  // The quit request goes to the main window only, without a payload.
  vornw::Status send(std::string_view event, EventTarget target, std::string json_text) override {
    EXPECT_EQ(event, "vornw:tray-quit-requested");
    EXPECT_EQ(target, EventTarget::main);
    EXPECT_EQ(json_text, "null");
    // Recorded before emit_ok is looked at, so a failed delivery also leaves "emit" in the list.
    add("emit");
    if (!emit_ok) return vornw::fail("window main not found");
    return {};
  }
  void exit(int code) override { add("exit " + std::to_string(code)); }
  bool has_main_window() override { return window; }
  vornw::Status show_main_window() override {
    // A failing show leaves no entry of its own; only what the tray logs about it appears.
    if (show_fails) return vornw::fail("window gone");
    add("show");
    return {};
  }
  vornw::Status unminimize_main_window() override {
    add("unminimize");
    return {};
  }
  vornw::Status focus_main_window() override {
    // Records the call and then refuses it. The expected lists end at "focus" with no log entry
    // after it, so they also pin that a refused focus goes unreported.
    add("focus");
    return vornw::fail("focus refused");
  }

  // Returns a copy made under the lock, so a comparison is not disturbed by a call that another
  // thread adds meanwhile.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until an entry equal to the whole string is in the list, and returns false when the
  // limit passes first. An entry recorded before the wait began counts too, since the predicate is
  // tested before sleeping.
  bool wait_for(const std::string& call, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }

  TrayRuntimeState state;

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

const std::string kRequestLog = "0 platform.tray 用户通过系统托盘请求退出程序。";
// The reason is pasted in unescaped, so it must hold no quotes or backslashes. The spacing has to
// match the compact JSON that log() writes.
std::string quit_log(const std::string& reason) {
  return "0 platform.tray 程序即将退出。 {\"reason\":\"" + reason + "\"}";
}

class TrayQuitTest : public ::testing::Test {};

}  // namespace

TEST_F(TrayQuitTest, UnansweredRequestEndsByTheFallback) {
  // The default delay is read from a fresh state, because RecordingHost shortens its own to 150
  // ms.
  EXPECT_EQ(TrayRuntimeState{}.quit_fallback_delay, 8000ms);
  auto host = std::make_shared<RecordingHost>();
  on_tray_menu(host, kTrayQuitApplication);
  // This look has to come before the 150 ms timer fires; nothing may stand between the request and
  // it that could take that long.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{kRequestLog, "emit"})) << "nothing ends before the timer";
  // "exit 0" is the last entry of the sequence, so once it is there the full list can be compared.
  // The 5 s limit only bounds a failing run.
  ASSERT_TRUE(host->wait_for("exit 0", 5s));
  EXPECT_EQ(host->calls(), (std::vector<std::string>{kRequestLog, "emit", quit_log("tray_frontend_timeout"), "exit 0"}));
}

TEST_F(TrayQuitTest, FrontendAnswerWinsAndTheLateTimerDoesNothing) {
  auto host = std::make_shared<RecordingHost>();
  request_tray_quit(host);
  request_tray_quit(host);  // two quick requests: two timers
  quit_application(*host, host->state, kQuitFrontendConfirmed);
  // Three times the 150 ms delay, so both timers have run out before the list is compared. A late
  // timer that still acted would add a second quit entry.
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(host->calls(), (std::vector<std::string>{kRequestLog, "emit", kRequestLog, "emit",
                                                     quit_log("tray_frontend_confirmed"), "exit 0"}));
  EXPECT_TRUE(host->state.quitting.load());
}

TEST_F(TrayQuitTest, UndeliveredRequestQuitsAtOnce) {
  auto host = std::make_shared<RecordingHost>();
  host->emit_ok = false;
  request_tray_quit(host);
  EXPECT_EQ(host->calls(), (std::vector<std::string>{kRequestLog, "emit", quit_log("tray_emit_failed"), "exit 0"}));
  // Twice the fallback delay: a timer started in spite of the failed delivery would have fired by
  // now and made the list longer than four.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host->calls().size(), 4u) << "no timer was started";
}

// Eight threads ask to quit at once. The caller that wins leaves two entries, the quit log and the
// exit, and the other seven must leave none.
TEST_F(TrayQuitTest, RacingCallersQuitOnce) {
  RecordingHost host;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { quit_application(host, host.state, kQuitFrontendTimeout); });
  // The threads use the host on this stack frame by reference, so they must end before it does.
  for (auto& t : threads) t.join();
  EXPECT_EQ(host.calls().size(), 2u);
}

TEST(TrayActions, MenuAndIconEvents) {
  struct Case {
    const char* label;
    TrayIconEvent event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {"left double click", {TrayIconEventKind::double_click, TrayMouseButton::left}, true},
      {"left single click", {TrayIconEventKind::click, TrayMouseButton::left}, false},
      {"right double click", {TrayIconEventKind::double_click, TrayMouseButton::right}, false},
      {"middle double click", {TrayIconEventKind::double_click, TrayMouseButton::middle}, false},
      {"side button double click", {TrayIconEventKind::double_click, tray_mouse_button(8)}, false},
      {"pointer enter", {TrayIconEventKind::enter, TrayMouseButton::left}, false},
      {"pointer move", {TrayIconEventKind::move, TrayMouseButton::left}, false},
      {"pointer leave", {TrayIconEventKind::leave, TrayMouseButton::left}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new host for each case, so that calls from one event cannot show up in the next.
    RecordingHost host;
    on_tray_icon(host, c.event);
    const std::vector<std::string> expected =
        c.shows ? std::vector<std::string>{"show", "unminimize", "focus"} : std::vector<std::string>{};
    EXPECT_EQ(host.calls(), expected);
  }

  auto host = std::make_shared<RecordingHost>();
  // Menu ids are compared exactly: an unknown id and a known one in different case both do
  // nothing.
  on_tray_menu(host, "something-else");
  on_tray_menu(host, "Show-Main-Window");
  EXPECT_TRUE(host->calls().empty());
  on_tray_menu(host, kTrayShowMainWindow);
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// The status icon's pointer numbers: only 1 is the left button.
TEST(TrayActions, PointerNumbersMapToButtons) {
  const std::vector<std::pair<int, TrayMouseButton>> cases = {
      {1, TrayMouseButton::left},   {2, TrayMouseButton::middle}, {3, TrayMouseButton::right},
      {0, TrayMouseButton::other},  {8, TrayMouseButton::other},  {9, TrayMouseButton::other},
      {-1, TrayMouseButton::other},
  };
  for (const auto& [number, button] : cases) EXPECT_EQ(tray_mouse_button(number), button) << number;
}

TEST(TrayActions, ShowingTheWindow) {
  RecordingHost gone;
  gone.window = false;
  show_main_window_from_tray(gone);
  EXPECT_TRUE(gone.calls().empty()) << "no window: nothing done, nothing logged";

  RecordingHost failing;
  failing.show_fails = true;
  show_main_window_from_tray(failing);
  // The single entry shows that the sequence ends at the failed show: neither "unminimize" nor
  // "focus" follows.
  EXPECT_EQ(failing.calls(),
            (std::vector<std::string>{"1 platform.tray 显示主窗口失败。 {\"error\":\"window gone\"}"}));
}

TEST(TrayIcon, SettingsNameTheMenuAndWarnOfAMissingIcon) {
  vornw::testing::Sandbox box;
  const auto log_dir = box.root() / "logs";
  ::setenv("VORNW_LOG_DIR", log_dir.c_str(), 1);
  // Switched on before the application is built and the settings are made, as the warning is
  // looked for in the log files afterwards.
  set_debug_switch_for_testing(true);
  vornw::framework::Builder builder;
  auto app = builder.build_headless_for_testing();
  ASSERT_TRUE(app) << app.error();

  const auto settings = tray_settings(*app);
  EXPECT_EQ(settings.id, "main");
  EXPECT_EQ(settings.tooltip, "Ardent英雄");
  EXPECT_FALSE(settings.menu_on_left_click) << "the menu opens on a right click only";
  std::vector<std::string> menu;
  // Flattens the menu to one string per item, so that ids, texts, order and the separator's place
  // are compared in one step.
  for (const auto& item : settings.menu) menu.push_back(item.separator ? "---" : item.id + " " + item.text);
  EXPECT_EQ(menu, (std::vector<std::string>{"show-main-window 显示主窗口", "---", "quit-application 退出"}));
  EXPECT_FALSE(settings.icon) << "a headless application has no default window icon";

  std::vector<nlohmann::json> warnings;
  // Each line of each log file must be a JSON object of its own. Entries of other levels are
  // passed over, so additional logging does not upset the count.
  for (const auto& file : std::filesystem::directory_iterator(log_dir)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["level"] == "warning") warnings.push_back(entry);
    }
  }
  // An assertion rather than an expectation, because the lines below index the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["category"], "platform.tray");
  EXPECT_EQ(warnings[0]["message"], "系统托盘未找到默认窗口图标。");
  EXPECT_EQ(warnings[0]["details"], (nlohmann::json{{"error", "missing_default_icon"}}));
  // Takes the override back, so that it does not carry over to later tests in this process.
  set_debug_switch_for_testing(std::nullopt);
}
