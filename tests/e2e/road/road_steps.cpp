#include "tests/e2e/road/road_steps.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testkit/services/harness.h"
#include "tests/e2e/road/road.h"

namespace vornw::road {
namespace {

using namespace std::chrono_literals;

// The output of a tool (its arguments are fixed here, no shell between).
std::string tool(const std::vector<std::string>& argv) {
  return testkit::run_child(argv, {}, std::chrono::seconds(10)).out;
}

std::string first_line(const std::string& text) {
  auto end = text.find('\n');
  return text.substr(0, end);
}

struct Icon {
  int w = 0, h = 0, x = 0, y = 0;
};

// The first icon embedded in trayer's panel.
std::optional<Icon> tray_icon() {
  const std::string panel = first_line(tool({"xdotool", "search", "--classname", "^panel$"}));
  if (panel.empty()) return std::nullopt;
  std::istringstream tree(tool({"xwininfo", "-tree", "-id", panel}));
  const std::regex geometry(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  for (std::string line; std::getline(tree, line);) {
    if (line.find("  0x") == std::string::npos || line.find("child") != std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, geometry))
      return Icon{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  }
  return std::nullopt;
}

}  // namespace

void RoadSteps::shot(const std::string& name) { shot(name, std::chrono::steady_clock::now()); }

void RoadSteps::shot(const std::string& name, std::chrono::steady_clock::time_point reached) {
  steps_.emplace_back(name, reached);
  if (shots_.empty()) return;
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%02zu-", screenshots_.size() + 1);
  const auto file = shots_ / (prefix + name + ".png");
  std::error_code error;
  std::filesystem::create_directories(shots_, error);
  // The whole display, as the user sees it (dialogs and the tray included),
  // taken by X rather than by the engine, so that a page in the middle of a
  // navigation never holds a step up.
  tool({"import", "-window", "root", file.string()});
  if (std::filesystem::exists(file, error)) screenshots_.push_back(file);
}

bool RoadSteps::fail(const std::string& why) {
  failure_ = why;
  shot("failed");
  return false;
}

bool RoadSteps::shot_window(const std::string& title, std::chrono::milliseconds limit, const std::string& step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The largest visible window of that title (a program may hold small helper windows of the same name).
  const auto largest = [&] {
    std::string best;
    long best_area = 0;
    std::istringstream ids(tool({"xdotool", "search", "--onlyvisible", "--name", title}));
    for (std::string candidate; ids >> candidate;) {
      const std::string geometry = tool({"xdotool", "getwindowgeometry", "--shell", candidate});
      const auto value = [&](const std::string& key) {
        const auto at = geometry.find(key + "=");
        return at == std::string::npos ? 0L : std::atol(geometry.c_str() + at + key.size() + 1);
      };
      if (value("WIDTH") * value("HEIGHT") > best_area) {
        best_area = value("WIDTH") * value("HEIGHT");
        best = candidate;
      }
    }
    return best_area > 100 * 100 ? best : std::string();
  };
  std::string id;
  while ((id = largest()).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(30ms);
  }
  // Mapped before it is drawn: the picture waits (up to 3 s) until the window shows more than black.
  const auto drawn_by = std::chrono::steady_clock::now() + 3s;
  const auto probe = (shots_.empty() ? std::filesystem::temp_directory_path() : shots_) / ".window-probe.png";
  std::error_code error;
  std::filesystem::create_directories(probe.parent_path(), error);
  while (std::chrono::steady_clock::now() < drawn_by) {
    tool({"import", "-window", id, probe.string()});
    const std::string mean = first_line(tool({"convert", probe.string(), "-format", "%[fx:mean]", "info:"}));
    if (!mean.empty() && std::atof(mean.c_str()) > 0.02) break;
    std::this_thread::sleep_for(50ms);
  }
  std::filesystem::remove(probe, error);
  shot(step);
  return true;
}

bool RoadSteps::shell_window_shown() {
  try {
    return driver_.execute("return document.visibilityState;") == "visible";
  } catch (const std::exception&) {
    return false;
  }
}

bool RoadSteps::showing(const std::string& css, const std::string& text) {
  try {
    return driver_.find(css, text, 0ms).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool RoadSteps::click_text(const std::string& css, const std::string& text, const std::string& step,
                           const std::function<bool()>& shown) {
  auto element = driver_.find(css, text, 60s);
  if (!element) return fail(step + ": no \"" + text + "\" on the page; the page shows: " + driver_.page_text());
  // A notice or a dialog may lie over the element for a moment: try again.
  for (int attempt = 0;; ++attempt) {
    try {
      driver_.click(*element);
      break;
    } catch (const std::exception& error) {
      if (attempt == 20) return fail(step + ": " + error.what() + "; the page shows: " + driver_.page_text());
      std::this_thread::sleep_for(500ms);
      if (auto again = driver_.find(css, text, 5s)) element = again;
    }
  }
  const auto clicked = std::chrono::steady_clock::now();
  if (shown) {
    const auto end = clicked + 30s;
    bool seen = false;
    while (!(seen = shown()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(driver_.poll_interval());
    // Seen in the document: the picture waits until it is on the screen too.
    if (seen) painted();
  }
  shot(step, clicked);
  return true;
}

bool RoadSteps::sign_in(const std::string& username, const std::string& password) {
  auto account = driver_.find(kAccountField, "", 60s);
  if (!account) return fail("sign-in: the account field never showed");
  shot("sign-in-page");
  driver_.type(*account, username);
  auto secret = driver_.find("input[type='password']", "", 5s);
  if (!secret) return fail("sign-in: the password field never showed");
  driver_.type(*secret, password);
  shot("sign-in-typed");
  auto submit = driver_.find("form button[type='submit']", "登录", 5s);
  if (!submit) return fail("sign-in: no 登录 button");
  for (int attempt = 0;; ++attempt) {
    try {
      driver_.click(*submit);
      break;
    } catch (const std::exception& error) {
      // A restarted shell's page may offer the download an earlier run left
      // over the form, and the offer then takes the click: it is taken, and
      // the form is sent after it.
      if (attempt < 3 && driver_.find("[role='dialog']", kRecoveredDownload, 0ms) && take_recovered_offer()) {
        recovered_taken_ = true;
        continue;
      }
      return fail(std::string("sign-in: ") + error.what() + "; the page shows: " + driver_.page_text());
    }
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (driver_.url().find("/login") != std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return fail("sign-in: the page stayed on " + driver_.url() + ": " + driver_.page_text());
    std::this_thread::sleep_for(driver_.poll_interval());
  }
  const auto signed_in = std::chrono::steady_clock::now();
  // The window grows to the shell's size and the dock checks the game after
  // the sign-in: the picture shows the home view once both are over.
  const auto settled_by = signed_in + 30s;
  bool settled = false;
  while (!(settled = home_settled()) && std::chrono::steady_clock::now() < settled_by)
    std::this_thread::sleep_for(driver_.poll_interval());
  if (settled) painted();
  shot("signed-in", signed_in);
  return true;
}

bool RoadSteps::home_settled() {
  // The shell profile's layout size (the page keeps it at every zoom); the
  // dock's settings button shows once the game's details are read; the
  // check after the sign-in has a progress area of its own and, unless a
  // scan's text stands before them, its texts on the primary button while it
  // waits for the home content and while it runs.
  const std::string script =
      "const dock = document.querySelector('footer.launcher-dock');"
      "if (!dock || Math.abs(window.innerWidth - 1440) > 3 || Math.abs(window.innerHeight - 952) > 3) return false;"
      "if (!dock.querySelector('button.launcher-dock-settings')) return false;"
      "if (dock.querySelector('.launcher-dock-area--pre-update')) return false;"
      "const primary = dock.querySelector('button.launcher-dock-primary');"
      "const text = primary ? primary.innerText : '';"
      "return text !== '' && !['准备检查更新…', '检查更新中…'].some((busy) => text.includes(busy));";
  try {
    return driver_.execute(script) == true;
  } catch (const std::exception&) {
    return false;
  }
}

void RoadSteps::painted() {
  try {
    driver_.wait_painted();
  } catch (const std::exception&) {
  }
}

bool RoadSteps::wait_for_home_page(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string shown;
  for (;;) {
    shown = driver_.frame_text("iframe.launcher-home-frame");
    if (shown.find(text) != std::string::npos) break;
    if (std::chrono::steady_clock::now() > end) return fail("home: the home view's frame shows \"" + shown + "\"");
    std::this_thread::sleep_for(200ms);
  }
  shot("home-page");
  return true;
}

bool RoadSteps::downloaded_bytes_shown() {
  // The progress area's details in the download stage: a measured speed, or
  // "<downloaded>MB/<total>MB" with some bytes downloaded.
  static const std::regex speed(R"(速度 [0-9.]+ (B|KB|MB|GB)/s)");
  static const std::regex sizes(R"(([0-9]+\.[0-9]+)(MB|GB)/[0-9]+\.[0-9]+(MB|GB))");
  std::string text;
  try {
    text = driver_.page_text();
  } catch (const std::exception&) {
    return false;
  }
  std::smatch m;
  return std::regex_search(text, speed) || (std::regex_search(text, m, sizes) && std::stod(m[1]) > 0);
}

bool RoadSteps::wait_for_downloaded_bytes(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (downloaded_bytes_shown()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

namespace {
// The title of the game double's window.
constexpr const char* kGameWindowTitle = "测试替身：游戏运行中";
// The dock's primary button, once it takes clicks.
constexpr const char* kPrimary = "button.launcher-dock-primary:not([disabled])";
}  // namespace

bool RoadSteps::start_download() {
  // The first look for an installed client finds none in the sandbox: its
  // dialog is closed, the dock downloads.
  if (driver_.find("[role='dialog']", "未发现历史客户端", 30s)) {
    // The dialog's text changes from the scan to its outcome in place: the
    // picture waits until the outcome is on the screen.
    painted();
    shot("no-client-found");
    if (!click_text("[role='dialog'] button.vw-modal-close", "", "no-client-closed",
                    [this] { return !showing("[role='dialog']", "未发现历史客户端"); }))
      return false;
  }
  if (before_download_) {
    if (!driver_.find(kPrimary, kDockDownload, 60s)) return fail("download: no \"下载游戏\": " + driver_.page_text());
    before_download_();
  }
  // The picture shows the download running: the dock past its "处理中…"
  // while the task is created, and, on a road that pauses, with package bytes
  // arrived and the pause taking clicks, the state the pause waits for. A
  // road without the pause takes whatever follows (its download may be over
  // before a look, or fail).
  if (!click_text(kPrimary, kDockDownload, "download", [this] {
        if (showing("button.launcher-dock-primary", kDockDownload) || showing("button.launcher-dock-primary", kDockBusy))
          return false;
        return !pause_ || (showing("button.launcher-dock-toggle:not([disabled])", kDockPause) && downloaded_bytes_shown());
      }))
    return false;
  // Waits until package bytes have arrived, so that a pause or an end of the
  // shell leaves a partial file that the download carries on from. A road
  // without the pause does not wait: its download may end before a poll.
  if (pause_ && !wait_for_downloaded_bytes(120s))
    return fail("download: no package bytes arrived: " + driver_.page_text());
  return true;
}

bool RoadSteps::pause_and_resume() {
  if (!click_text("button.launcher-dock-toggle", kDockPause, "pause", [this] { return showing(kPrimary, kDockResume); }))
    return false;
  return click_text(kPrimary, kDockResume, "resume",
                    [this] { return showing("button.launcher-dock-toggle:not([disabled])", kDockPause); });
}

bool RoadSteps::offered_recovered_download() {
  // The download left by an earlier run comes back paused, and the page
  // offers to carry it on (also before the sign-in).
  if (!driver_.find("[role='dialog']", kRecoveredDownload, 30s)) return false;
  return take_recovered_offer();
}

RoadSteps::FirstShown RoadSteps::recovered_offer_or_sign_in(std::chrono::milliseconds limit) {
  const auto first = driver_.find_any({{"[role='dialog']", kRecoveredDownload}, {kAccountField, ""}}, limit);
  if (!first) return FirstShown::kNeither;
  return first->first == 0 ? FirstShown::kRecoveredOffer : FirstShown::kSignIn;
}

bool RoadSteps::take_recovered_offer() {
  shot("recovered-offered");
  return click_text("[role='dialog'] button", kDockResume, "recovered-resumed",
                    [this] { return !showing("[role='dialog']", kRecoveredDownload); });
}

bool RoadSteps::resume_paused() { return click_text(kPrimary, kDockResume, "paused-resumed"); }

bool RoadSteps::play(const std::function<bool()>& game_runs, const std::function<void()>& end_game) {
  // Verification, installation and the game's updater run before the start
  // button shows: a picture of the install and of the update as each shows.
  // The install lasts a fraction of a second: the page watches for each
  // state itself.
  {
    // The package's install: the download area's status in the unpacking
    // stage; the update: the primary button while the game's updater runs.
    struct Stage {
      WebDriver::Target target;
      std::string step;
    };
    std::vector<Stage> stages{{{".launcher-dock-area--download .launcher-dock-area-status", "下载完毕正在安装"}, "installing"},
                              {{"button.launcher-dock-primary", "更新"}, "updating"}};
    const auto end = std::chrono::steady_clock::now() + 240s;
    for (;;) {
      std::vector<WebDriver::Target> targets{{kPrimary, kDockStart}};
      for (const auto& stage : stages) targets.push_back(stage.target);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return fail("install: no \"开始游戏\" after the download: " + driver_.page_text());
      std::optional<std::size_t> shown;
      try {
        shown = driver_.wait_shown(targets, std::min<std::chrono::milliseconds>(left, 20s));
      } catch (const std::exception&) {
        std::this_thread::sleep_for(driver_.poll_interval());
        continue;
      }
      if (!shown) continue;
      // The start button shows for a moment when the game's updater ends,
      // before the task itself ends: the dock is done once the task has ended
      // and the button still shows, or, without word of the task, once it
      // stays.
      if (*shown == 0 && task_ended_) {
        if (task_ended_() && showing(kPrimary, kDockStart)) break;
        std::this_thread::sleep_for(driver_.poll_interval());
        continue;
      }
      if (*shown == 0) {
        std::this_thread::sleep_for(500ms);
        if (showing(kPrimary, kDockStart)) break;
        continue;
      }
      const Stage& stage = stages[*shown - 1];
      shot(stage.step);
      stages.erase(stages.begin() + static_cast<std::ptrdiff_t>(*shown - 1));
    }
  }
  // The installed server list fills the server box: a server is chosen there.
  const std::string box = "button.launcher-dock-server:not([disabled])";
  if (!driver_.find(box, "", 30s)) return fail("server box: no listed server after the install: " + driver_.page_text());
  shot("installed");
  if (!click_text(box, "", "server-box", [this] { return showing("[role='dialog']", kDockServerChoice); })) return false;
  if (!driver_.find("[role='dialog']", kDockServerChoice, 10s)) return fail("server choice: no \"服务器选择\" dialog");
  if (!click_text("button.launcher-server-item", "", "server-chosen",
                  [this] { return !showing("[role='dialog']", kDockServerChoice); }))
    return false;
  server_chosen_ = true;
  // The start hides the shell's window to make way for the game's: the
  // picture shows the game's window once it is drawn (the display is empty
  // in between).
  auto start = driver_.find(kPrimary, kDockStart, 60s);
  if (!start) return fail("start: no \"开始游戏\" on the page: " + driver_.page_text());
  driver_.click(*start);
  if (!shot_window(kGameWindowTitle, 60s, "start")) return fail("start: the game's window never showed");
  // The shell hides its window while the game runs, and a hidden page need not
  // render: the shell's own state says that the game runs.
  if (!game_runs()) return fail("start: the game never ran: " + driver_.page_text());
  shot("running");
  end_game();
  // The game has ended: the dock goes back to its start button, and the
  // shell shows its window again. The window was hidden while the game ran,
  // so what it draws comes after the document: the picture waits until the
  // window is back and has drawn the dock as it is now.
  if (!driver_.find(kPrimary, kDockStart, 60s)) return fail("exit: the game's end never showed: " + driver_.page_text());
  const auto shown_by = std::chrono::steady_clock::now() + 30s;
  while (!shell_window_shown() && std::chrono::steady_clock::now() < shown_by) std::this_thread::sleep_for(50ms);
  painted();
  shot("game-exited");
  return true;
}

bool RoadSteps::run_dock(const std::function<bool()>& game_runs, const std::function<void()>& end_game) {
  return start_download() && (!pause_ || pause_and_resume()) && play(game_runs, end_game);
}

bool frontend_has_dock(const std::filesystem::path& frontend_src) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(frontend_src, error), end; !error && it != end;
       it.increment(error)) {
    const auto ext = it->path().extension();
    if (ext != ".tsx" && ext != ".ts") continue;
    if (it->path().filename().string().find(".test.") != std::string::npos) continue;
    std::ifstream in(it->path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(kDockDownload) != std::string::npos && text.find(kDockResume) != std::string::npos) return true;
  }
  return false;
}

int start_tray() {
  const pid_t pid = spawn_program({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                   "--width", "64", "--heighttype", "pixel", "--height", "32", "--SetDockType",
                                   "true", "--transparent", "false"},
                                  {}, "/", "/dev/null");
  for (int i = 0; i < 100; ++i) {
    if (!first_line(tool({"xdotool", "search", "--classname", "^panel$"})).empty()) return pid;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  return -1;
}

namespace {

// Whether a popup menu shows on the display: a viewable window of the root
// that no window manager frames (override-redirect), taller than a tooltip.
bool popup_menu_shown() {
  std::istringstream ids(tool({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""}));
  for (std::string id; ids >> id;) {
    const std::string info = tool({"xwininfo", "-id", id});
    if (info.find("Override Redirect State: yes") == std::string::npos) continue;
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    const auto at = info.find("Height:");
    if (at != std::string::npos && std::atoi(info.c_str() + at + 7) > 40) return true;
  }
  return false;
}

}  // namespace

bool quit_from_tray(const std::function<void()>& menu_shown) {
  std::optional<Icon> icon;
  for (int i = 0; i < 150 && !(icon = tray_icon()); ++i) std::this_thread::sleep_for(100ms);
  if (!icon) return false;
  // The keys go to the menu only once it shows: a loaded machine may take
  // seconds to map it. A menu that never showed is asked for again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    tool({"xdotool", "mousemove", std::to_string(icon->x + icon->w / 2), std::to_string(icon->y + icon->h / 2),
          "click", "3"});
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool shown = false;
    while (!(shown = popup_menu_shown()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    if (!shown) {
      tool({"xdotool", "key", "Escape"});
      continue;
    }
    if (menu_shown) menu_shown();
    tool({"xdotool", "key", "Up", "Return"});
    return true;
  }
  return false;
}

}  // namespace vornw::road
