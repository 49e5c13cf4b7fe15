#pragma once
// The steps of the road through the shell's page, shared by tests/e2e/road and
// scripts/demo: each step acts through WebDriver, waits for the page's answer
// and saves a screenshot named after the step.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/road/webdriver.h"

namespace vornw::road {

// The dock's texts on the home view.
inline constexpr const char* kDockDownload = "下载游戏";
inline constexpr const char* kDockPause = "暂停";
// The dock's buttons while a download or pause action is on its way.
inline constexpr const char* kDockBusy = "处理中…";
inline constexpr const char* kDockResume = "继续下载";
inline constexpr const char* kDockServerChoice = "服务器选择";
inline constexpr const char* kDockStart = "开始游戏";
inline constexpr const char* kRecoveredDownload = "发现未完成的游戏下载";
// The sign-in page's account field.
inline constexpr const char* kAccountField = "input[placeholder='请输入账号']";

class RoadSteps {
 public:
  RoadSteps(WebDriver& driver, std::filesystem::path shots) : driver_(driver), shots_(std::move(shots)) {}

  // Waits for the sign-in form, types the account and password and submits;
  // true once the page has left /login. The step's picture waits (up to 30 s)
  // until the home view has settled: the window at the shell's size, the dock
  // with its game and past the check that follows the sign-in. The step is
  // noted as reached when the page left /login. The failure's cause goes to
  // `failure()`.
  bool sign_in(const std::string& username, const std::string& password);
  // Waits until the home view's frame shows a page with `text` (the official
  // home page), then takes the step's screenshot; false after `limit`.
  bool wait_for_home_page(const std::string& text, std::chrono::milliseconds limit);
  // The dock's road: download, pause, resume, verification, installation and
  // the game's forced update, server choice, start; `game_runs` waits until
  // the game runs, then `end_game` ends it and the dock must offer the start
  // again. False at the first step the page (or `game_runs`) does not answer.
  bool run_dock(const std::function<bool()>& game_runs, const std::function<void()>& end_game);
  // The steps run_dock is made of: the download until package bytes arrive;
  // the pause and the resume; the rest from the installation to the game's end.
  bool start_download();
  bool pause_and_resume();
  bool play(const std::function<bool()>& game_runs, const std::function<void()>& end_game);
  // Takes the page's offer to carry on the paused download that an earlier
  // run of the shell left; false when no offer shows.
  bool offered_recovered_download();
  // What a restarted shell's page shows first: the offer or the sign-in
  // form (the offer may then come over the form, which sign_in takes, or
  // after the sign-in); kNeither when neither shows within `limit`.
  enum class FirstShown { kRecoveredOffer, kSignIn, kNeither };
  FirstShown recovered_offer_or_sign_in(std::chrono::milliseconds limit);
  // Takes the offer that shows now.
  bool take_recovered_offer();
  // Whether sign_in took such an offer, which came over its form.
  bool recovered_taken() const { return recovered_taken_; }
  // Carries on the dock's paused download with its "继续下载" button.
  bool resume_paused();
  // Takes the step's picture once a visible window titled `title` shows and
  // has been drawn; false when none shows within `limit`.
  bool shot_window(const std::string& title, std::chrono::milliseconds limit, const std::string& step);
  // Saves a screenshot of the display as <shots>/<nn>-<name>.png (none when
  // `shots` is empty) and notes when the step was reached.
  void shot(const std::string& name);
  // Whether the dock's road pauses and resumes the download (default yes).
  void set_pause(bool pause) { pause_ = pause; }
  // Runs once the dock offers the download, before it is clicked.
  void set_before_download(std::function<void()> hook) { before_download_ = std::move(hook); }
  // Whether the shell itself says that the dock's task has ended. With it, the
  // dock is done as soon as the start button shows once the task has ended;
  // without it, once the start button still shows half a second later.
  void set_task_ended(std::function<bool()> ended) { task_ended_ = std::move(ended); }

  const std::string& failure() const { return failure_; }
  // Whether the dock's road chose a server from the server box.
  bool server_chosen() const { return server_chosen_; }
  const std::vector<std::filesystem::path>& screenshots() const { return screenshots_; }
  // Every step reached so far, in order, with the time it was reached (the
  // sign-in's when the page left /login, a click's when it went through).
  const std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>& steps() const { return steps_; }

 private:
  // Clicks the element and takes the step's picture once `shown` holds (the
  // state that the next step waits for) and is on the screen, or after 30 s
  // without it. The step is noted as reached when the click went through.
  bool click_text(const std::string& css, const std::string& text, const std::string& step,
                  const std::function<bool()>& shown = {});
  // Whether an element of `css` holding `text` is on the page now.
  bool showing(const std::string& css, const std::string& text);
  // Whether the shell's window shows the page (it is hidden while the game runs).
  bool shell_window_shown();
  // Whether the home view has settled after the sign-in (see sign_in).
  bool home_settled();
  // Waits until what the document shows now is on the screen.
  void painted();
  // Whether the dock's progress shows downloaded package bytes now.
  bool downloaded_bytes_shown();
  // Waits until the dock's progress shows downloaded package bytes.
  bool wait_for_downloaded_bytes(std::chrono::milliseconds limit);
  // Saves the step's screenshot; the step is noted as reached at `reached`.
  void shot(const std::string& name, std::chrono::steady_clock::time_point reached);
  bool fail(const std::string& why);

  WebDriver& driver_;
  std::filesystem::path shots_;
  std::vector<std::filesystem::path> screenshots_;
  std::string failure_;
  bool server_chosen_ = false;
  bool pause_ = true;
  bool recovered_taken_ = false;
  std::function<void()> before_download_;
  std::function<bool()> task_ended_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> steps_;
};

// True when the front end in `frontend_src` carries the dock (its download text).
bool frontend_has_dock(const std::filesystem::path& frontend_src);

// Right-clicks the shell's status icon in the tray panel (trayer) and chooses
// the menu's last entry, "退出". False when no icon shows. `menu_shown` runs
// while the menu is open (a picture of it).
bool quit_from_tray(const std::function<void()>& menu_shown = {});
// Starts trayer for the shell's status icon; its pid, or -1.
int start_tray();

}  // namespace vornw::road
