// The real shell program under Xvfb with openbox, in a sandbox program folder
// of its own: the hand-off to a recording stand-in of the launcher, the single
// instance, the administrator check, the tray's quit path and the main
// window's navigation rules.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/test_support.h"
#include "platform/process.h"
#include "testkit/services/http_listen.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using vornw::platform::ChildProcess;
using vornw::platform::ProcessOptions;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Ardent英雄";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                               fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms | fs::perms::group_read | fs::perms::others_read);
}

using vornw::testing::wait_until;

std::string run_tool(std::vector<std::string> argv) {
  ProcessOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  auto result = vornw::platform::run_process(options, 10s);
  return result ? result->out : std::string();
}

// A program folder of its own: the shell, the web-process extension, the
// configuration files beside them and every known folder inside the sandbox.
class Sandbox {
 public:
  explicit Sandbox(const fs::path& shell_exe) {
    char pattern[] = "/tmp/vornw-shell-e2e-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    std::error_code linked;
    fs::create_hard_link(shell_exe, exe(), linked);  // the program folder is the link's, not the target's
    if (linked) fs::copy_file(shell_exe, exe());
    fs::copy(VORNW_WEBEXT_DIR, bin_ / "webext", fs::copy_options::recursive);
    write_text(bin_ / "linknode.cfg", "[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\ndebuggerlog=1\r\n");
    for (const char* dir : {"ProgramData", "LocalAppData", "AppData", "Temp", "home", "log", "fakebin", "boxes"})
      fs::create_directories(root_ / dir);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::permissions(root_ / "boxes", fs::perms::all);
    // A recording stand-in of the system browser's opener.
    write_text(root_ / "fakebin" / "xdg-open",
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", (root_ / "browser.journal").string()),
               fs::perms::owner_all);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path exe() const { return bin_ / "Vorn.newnet.exe"; }
  const fs::path& bin() const { return bin_; }
  const fs::path& root() const { return root_; }

  void set_debug_switch(bool on) const {
    write_text(bin_ / "linknode.cfg",
               std::string("[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\n") + (on ? "debuggerlog=1\r\n" : ""));
  }

  void write_source_cfg(const std::string& scenario, int port) const {
    write_text(bin_ / "source.cfg",
               fmt::format("[Source]\r\nCustomMainUrl={}\r\nCustomUrl=http://127.0.0.1:{}\r\n", scenario, port));
  }

  // A recording stand-in of the launcher: its argument count and folder.
  void install_recording_launcher() const {
    write_text(bin_ / "Vorn.net Launcher.exe",
               fmt::format("#!/bin/sh\necho \"argc=$# cwd=$(pwd)\" >> '{}'\n", (root_ / "launcher.journal").string()),
               fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  std::string launcher_journal() const { return read_text(root_ / "launcher.journal"); }
  std::string browser_journal() const { return read_text(root_ / "browser.journal"); }
  std::string message_boxes() const { return read_text(root_ / "boxes" / "boxes.jsonl"); }

  std::vector<std::pair<std::string, std::string>> env() const {
    const char* path = std::getenv("PATH");
    auto env = vornw::testing::sandbox_folder_env(root_);
    env.insert(env.end(), {
        {"VORNW_LOG_DIR", (root_ / "log").string()},
        {"VORNW_TEST_MESSAGE_BOX_LOG", (root_ / "boxes" / "boxes.jsonl").string()},
        {"PATH", (root_ / "fakebin").string() + ":" + (path ? path : "/usr/bin:/bin")},
    });
    return env;
  }

  // The shell's log entries so far, in file order.
  std::vector<json> log() const {
    std::vector<json> entries;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(root_ / "log", ec)) {
      std::istringstream lines(read_text(file.path()));
      for (std::string line; std::getline(lines, line);) {
        auto entry = json::parse(line, nullptr, false);
        if (!entry.is_discarded()) entries.push_back(entry);
      }
    }
    return entries;
  }
  std::optional<json> log_entry(const std::string& category, const std::string& message) const {
    for (const auto& entry : log())
      if (entry.value("category", "") == category && entry.value("message", "") == message) return entry;
    return std::nullopt;
  }
  bool wait_for_log(const std::string& category, const std::string& message, std::chrono::milliseconds limit) const {
    return wait_until([&] { return log_entry(category, message).has_value(); }, limit);
  }

 private:
  fs::path root_;
  fs::path bin_;
};

// A started shell. It owns the child: a test that ends early (a failed
// assertion) still leaves no shell running behind it.
struct Started {
  std::unique_ptr<ChildProcess> child;
  Clock::time_point at;

  Started(std::unique_ptr<ChildProcess> c, Clock::time_point t) : child(std::move(c)), at(t) {}
  Started(Started&&) = default;
  Started& operator=(Started&&) = default;
  ~Started() {
    if (!child || !child->running()) return;
    child->kill();
    child->wait_for(10s);
  }
};

Started start_shell(const Sandbox& sandbox, std::vector<std::string> args, std::vector<std::string> wrapper = {},
                    std::vector<std::pair<std::string, std::string>> extra_env = {}, bool capture = false) {
  ProcessOptions options;
  std::vector<std::string> argv = wrapper;
  argv.push_back(sandbox.exe().string());
  argv.insert(argv.end(), args.begin(), args.end());
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.working_dir = sandbox.root();
  options.env = sandbox.env();
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  options.capture_output = capture;
  auto child = vornw::platform::start_process(options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return {child ? std::move(*child) : nullptr, Clock::now()};
}

// The X window of the visible main window, if any.
std::optional<std::string> visible_main_window() {
  std::istringstream ids(run_tool({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + kTitle + "$"}));
  std::string id;
  if (ids >> id) return id;
  return std::nullopt;
}

// Clicks the middle of the visible main window with the real pointer.
bool click_middle_of_main_window() {
  const auto id = visible_main_window();
  if (!id) return false;
  std::istringstream geometry(run_tool({"xdotool", "getwindowgeometry", "--shell", *id}));
  int x = -1, y = -1, w = -1, h = -1;
  for (std::string line; std::getline(geometry, line);) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
    if (line.starts_with("WIDTH=")) w = std::stoi(line.substr(6));
    if (line.starts_with("HEIGHT=")) h = std::stoi(line.substr(7));
  }
  if (x < 0 || y < 0 || w <= 0 || h <= 0) return false;
  run_tool({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)});
  std::this_thread::sleep_for(300ms);
  run_tool({"xdotool", "click", "1"});
  return true;
}

// A system tray for the shell's status icon, shared by the tests.
class TrayHost {
 public:
  static TrayHost& get() {
    static TrayHost host;
    return host;
  }
  bool available() const { return trayer_ != nullptr; }

  // Right-clicks the one status icon and chooses the menu's last entry, "退出".
  bool choose_quit() {
    std::string geometry;
    const bool found = wait_until(
        [&] {
          geometry = icon_geometry();
          return !geometry.empty();
        },
        10s);
    if (!found) return false;
    int w = 0, h = 0, x = 0, y = 0;
    if (std::sscanf(geometry.c_str(), "%dx%d %d %d", &w, &h, &x, &y) != 4) return false;
    run_tool({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2), "click", "3"});
    std::this_thread::sleep_for(700ms);
    run_tool({"xdotool", "key", "Up", "Return"});
    return true;
  }

 private:
  TrayHost() {
    if (!vornw::platform::find_program("trayer")) return;
    ProcessOptions options;
    options.program = "trayer";
    options.args = {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                    "--heighttype", "pixel", "--height", "32", "--SetDockType", "true", "--transparent", "false"};
    options.capture_output = false;
    auto child = vornw::platform::start_process(options);
    if (!child) return;
    trayer_ = std::move(*child);
    wait_until([&] { return !panel().empty(); }, 10s);
  }
  ~TrayHost() {
    if (trayer_) trayer_->kill();
  }
  static std::string panel() {
    std::istringstream ids(run_tool({"xdotool", "search", "--classname", "^panel$"}));
    std::string id;
    ids >> id;
    return id;
  }
  // "WxH X Y" of the first icon embedded in the panel, or empty.
  static std::string icon_geometry() {
    const std::string id = panel();
    if (id.empty()) return "";
    std::istringstream tree(run_tool({"xwininfo", "-tree", "-id", id}));
    for (std::string line; std::getline(tree, line);) {
      if (line.find("  0x") == std::string::npos || line.find("child") != std::string::npos) continue;
      int w, h, rx, ry, ax, ay;
      const auto at = line.find_first_of("0123456789", line.find(')') == std::string::npos ? 0 : line.rfind(')'));
      if (at == std::string::npos) continue;
      if (std::sscanf(line.c_str() + at, "%dx%d+%d+%d +%d+%d", &w, &h, &rx, &ry, &ax, &ay) == 6)
        return fmt::format("{}x{} {} {}", w, h, ax, ay);
    }
    return "";
  }
  std::unique_ptr<ChildProcess> trayer_;
};

// A loopback peer that records "host path" of every request. A page it serves
// loads the frame "/loaded" + its path, so the peer also sees which of its
// pages were actually shown; "/beacon?text" is where the test page reports.
class RecordingServer {
 public:
  RecordingServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(req.get_header_value("Host") + req.path);
        if (req.path == "/beacon") {
          for (const auto& [key, value] : req.params) beacons_.push_back(key + value);
        }
      }
      if (req.path == "/linkframe") {
        // A remote frame: an external link over the whole frame, which its
        // script clicks, and a window.open of its script.
        res.set_content(
            "<!doctype html><body style=\"margin:0\"><a id=\"l\" href=\"https://ardent.vornw.com/news?a=1&b=2\" "
            "style=\"position:fixed;inset:0;display:block\">news</a>"
            "<script>document.getElementById('l').click();"
            "setTimeout(() => window.open('https://kf.vornw.com/help'), 200);</script></body>",
            "text/html");
        return;
      }
      if (req.path == "/download-page") {
        // A link with `download`, clicked by the page, then an answer to save.
        res.set_content("<!doctype html><a id=\"d\" href=\"/file.bin\" download=\"vornw-e2e-download-1.bin\">x</a>"
                        "<script>document.getElementById('d').click();"
                        "setTimeout(() => { location.href = '/attachment.bin'; }, 500);</script>",
                        "text/html");
        return;
      }
      // Each download has a name of its own: a second download to a name the
      // engine has just saved fails, and the engine then removes the file
      // at its destination, the first one's.
      if (req.path == "/file.bin") {
        res.set_content(std::string(64 * 1024, 'x'), "application/octet-stream");
        return;
      }
      if (req.path == "/attachment.bin") {
        res.set_header("Content-Disposition", "attachment; filename=\"vornw-e2e-download-2.bin\"");
        res.set_content(std::string(64 * 1024, 'x'), "application/octet-stream");
        return;
      }
      if (req.path.starts_with("/loaded") || req.path == "/beacon") {
        res.set_content("ok", "text/plain");
        return;
      }
      res.set_content("<!doctype html><title>peer</title><iframe src=\"/loaded" + req.path + "\"></iframe>",
                      "text/html");
    });
    vornw::testkit::reply_without_delay(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = vornw::testkit::listen_in_background(server_);
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool saw(const std::string& host_path) {
    for (const auto& s : seen())
      if (s == host_path) return true;
    return false;
  }
  // The peer pages that were shown ("/loaded…" frames), by host and path.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& s : seen())
      if (auto at = s.find("/loaded/"); at != std::string::npos) out.push_back(s.substr(0, at) + s.substr(at + 7));
    return out;
  }
  bool beacon(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& b : beacons_)
      if (b == text) return true;
    return false;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::string> beacons_;
};

// Runs the shell in a mount namespace of its own whose /etc/hosts maps the
// maker's test hosts to the loopback address.
// When the shell wrote its start-up line: the line's id carries the time in
// milliseconds ("log-<ms>-<n>"). Empty when the line is not there.
std::optional<std::chrono::system_clock::time_point> start_up_line_time(const Sandbox& sandbox) {
  const auto started = sandbox.log_entry("platform.bootstrap", "桌面客户端启动，文件日志已初始化。");
  if (!started) return std::nullopt;
  const std::string id = (*started)["log_id"];
  return std::chrono::system_clock::time_point{std::chrono::milliseconds(std::stoll(id.substr(4)))};
}

std::vector<std::string> with_test_hosts(const Sandbox& sandbox) {
  const fs::path hosts = sandbox.root() / "hosts";
  write_text(hosts,
             "127.0.0.1 localhost\n"
             "127.0.0.1 vornw.com game.vornw.com shop.vornw.net example.org\n");
  return {"unshare", "-m", "--", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()};
}

bool namespaces_work() {
  auto result = vornw::platform::run_process({.program = "unshare", .args = {"-m", "--", "true"}}, 10s);
  return result && result->exit_code == 0;
}

}  // namespace

TEST(ShellProcess, HandsOffToTheLauncherOnlyWhenStartedWithoutArguments) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  sandbox.install_recording_launcher();

  auto started = start_shell(sandbox, {});
  ASSERT_TRUE(started.child);
  auto code = started.child->wait_for(20s);
  ASSERT_TRUE(code) << "the shell should end at once after the hand-off";
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(wait_until([&] { return !sandbox.launcher_journal().empty(); }, 5s));
  EXPECT_EQ(sandbox.launcher_journal(), fmt::format("argc=0 cwd={}\n", sandbox.bin().string()));
  EXPECT_TRUE(sandbox.log().empty()) << "nothing ran before the hand-off";

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--start-by-launcher"}, {""}}) {
    SCOPED_TRACE(args.front());
    fs::remove(sandbox.root() / "launcher.journal");
    auto running = start_shell(sandbox, args);
    ASSERT_TRUE(running.child);
    EXPECT_TRUE(sandbox.wait_for_log("platform.bootstrap", "桌面客户端启动，文件日志已初始化。", 60s));
    EXPECT_TRUE(running.child->running());
    EXPECT_EQ(sandbox.launcher_journal(), "") << "no hand-off with an argument";
    running.child->kill();
    running.child->wait_for(10s);
    fs::remove_all(sandbox.root() / "log");
    fs::create_directories(sandbox.root() / "log");
  }
}

TEST(ShellProcess, AnswersTheHostContractCasesAsTheFakeHostDoes) {
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("host-contract", 9);
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "host contract", 90s)) << "the page ran the cases";
  // Some cases send the first half of a surrogate pair alone, which the JSON
  // reader here refuses to read; only their names and expectations are
  // compared, so such an escape is read as U+FFFD.
  const std::regex lone_surrogate(R"(\\u[dD][89abAB][0-9a-fA-F]{2}(?!\\u[dD][c-fC-F]))");
  const json cases =
      json::parse(std::regex_replace(read_text(VORNW_HOST_CONTRACT_CASES), lone_surrogate, "\\ufffd"))["cases"];
  const json results = (*sandbox.log_entry("e2e.page", "host contract"))["details"]["results"];
  ASSERT_EQ(results.size(), cases.size());
  ASSERT_GT(results.size(), 20u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i]["name"].get<std::string>());
    EXPECT_EQ(results[i]["name"], cases[i]["name"]);
    EXPECT_TRUE(results[i]["ok"].get<bool>()) << "expected " << cases[i]["expect"].dump() << ", got "
                                              << results[i]["got"].get<std::string>();
  }
}

TEST(ShellProcess, APageThatNeverShowsItsWindowIsShownByTheFollowUpAfterTwoSeconds) {
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("stay-hidden", 9);
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  std::optional<Clock::time_point> shown;
  std::optional<std::chrono::system_clock::time_point> shown_wall;
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end && !shown) {
    if (visible_main_window()) {
      shown = Clock::now();
      shown_wall = std::chrono::system_clock::now();
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shown) << "the follow-up shows the window";
  EXPECT_GE(*shown - shell.at, 2s) << "not before the two seconds after the window was made";
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "hidden", 30s)) << "the page ran";
  // The start-up line is written soon after the window is made (the tray's
  // set-up lies between, which took a quarter of a second on a loaded 2-core
  // machine), and its id carries the time in milliseconds: the window shows
  // about two seconds after it, however early the page ran. (A page that ran
  // late on a loaded machine cannot be told from the follow-up; one that ran
  // early and showed the window is caught here.)
  const auto made = start_up_line_time(sandbox);
  ASSERT_TRUE(made);
  EXPECT_GE(*shown_wall - *made, 1500ms) << "the page's load alone does not show the window";
}

TEST(ShellProcess, TheShellOfAFailedTestIsEnded) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  int pid = 0;
  {
    auto started = start_shell(sandbox, {"--start-by-launcher"});
    ASSERT_TRUE(started.child);
    ASSERT_TRUE(sandbox.wait_for_log("platform.bootstrap", "桌面客户端启动，文件日志已初始化。", 60s));
    pid = started.child->pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the shell ended with its owner";
}

TEST(ShellProcess, ALauncherThatCannotStartEndsTheShellAfterTheStartUpBox) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  write_text(sandbox.bin() / "Vorn.net Launcher.exe", "");  // present, but no program
  auto started = start_shell(sandbox, {});
  ASSERT_TRUE(started.child);
  auto code = started.child->wait_for(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  const json box = json::parse(sandbox.message_boxes(), nullptr, false);
  ASSERT_FALSE(box.is_discarded()) << sandbox.message_boxes();
  EXPECT_EQ(box["title"], "WebView2 运行环境检查失败");
  EXPECT_EQ(box["kind"], "error");
  const std::string prefix = "客户端无法准备 Microsoft Edge WebView2 Runtime。\n\n检测到旧版拉力网启动器，但启动失败 " +
                             (sandbox.bin() / "Vorn.net Launcher.exe").string() + ": ";
  EXPECT_EQ(box["text"].get<std::string>().rfind(prefix, 0), 0u) << box["text"];
  EXPECT_TRUE(box["text"].get<std::string>().ends_with("\n\n请检查网络后重启客户端。")) << box["text"];
  EXPECT_TRUE(sandbox.log().empty()) << "the shell did not start";
}

TEST(ShellProcess, SecondStartEndsAndBringsTheFirstWindowToTheFront) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  auto first = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(first.child);
  ASSERT_TRUE(sandbox.wait_for_log("platform.bootstrap", "桌面客户端启动，文件日志已初始化。", 60s));
  std::optional<std::string> window;
  ASSERT_TRUE(wait_until([&] { return (window = visible_main_window()).has_value(); }, 20s))
      << "the main window is shown at the latest by the follow-up";
  // Past the 2-second follow-up, which would show the window again by itself:
  // it is armed before the start-up line, and on a loaded machine that line
  // may come well after the process started.
  const auto armed = start_up_line_time(sandbox);
  ASSERT_TRUE(armed);
  std::this_thread::sleep_until(*armed + 2500ms);
  std::this_thread::sleep_until(first.at + 3s);

  // The page shows and un-minimises the window once, when it has loaded; on a
  // loaded machine that can come after the follow-up and after a minimise. So
  // the window is minimised until it stays so for three seconds.
  bool minimized = false;
  for (int round = 0; round < 8 && !minimized; ++round) {
    run_tool({"xdotool", "windowminimize", "--sync", *window});
    if (!wait_until([] { return !visible_main_window().has_value(); }, 10s)) continue;
    minimized = !wait_until([] { return visible_main_window().has_value(); }, 3s);
  }
  ASSERT_TRUE(minimized) << "the window stays minimised";

  auto second = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(second.child);
  auto code = second.child->wait_for(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(sandbox.wait_for_log("platform.single_instance", "检测到重复启动请求，唤醒已有主窗口。", 10s));
  EXPECT_TRUE(wait_until([] { return visible_main_window().has_value(); }, 10s)) << "the window is shown again";
  EXPECT_TRUE(wait_until([&] { return run_tool({"xdotool", "getactivewindow"}).find(std::to_string(std::stoul(*window)))
                                          != std::string::npos; },
                         10s))
      << "and has the focus";
  EXPECT_TRUE(first.child->running());
  first.child->kill();
  first.child->wait_for(10s);
}

TEST(ShellProcess, ClosingTheMainWindowLeavesTheShellRunning) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  std::optional<std::string> window;
  ASSERT_TRUE(wait_until([&] { return (window = visible_main_window()).has_value(); }, 60s));
  run_tool({"xdotool", "windowactivate", "--sync", *window});
  run_tool({"xdotool", "key", "--clearmodifiers", "alt+F4"});  // the window manager's close
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(shell.child->running());
  EXPECT_NE(run_tool({"xdotool", "search", "--name", std::string("^") + kTitle + "$"}), "") << "the window stays";
  shell.child->kill();
  shell.child->wait_for(10s);
}

TEST(ShellProcess, TheDebugSwitchGatesTheStartUpDescriptionAndTheLog) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  // Runs the shell until its page has shown the main window, which comes
  // after every start-up step that describes itself or writes the log, then
  // ends it; its output. However slow the machine, start-up has then ended.
  auto run_until_shown = [&]() -> std::pair<std::string, std::string> {
    auto shell = start_shell(sandbox, {"--start-by-launcher"}, {}, {}, /*capture=*/true);
    if (!shell.child) return {};
    EXPECT_TRUE(wait_until([] { return visible_main_window().has_value(); }, 60s)) << "the main window never showed";
    EXPECT_TRUE(shell.child->running()) << "the shell ended on its own";
    shell.child->kill();
    shell.child->wait_for(10s);
    return {shell.child->out(), shell.child->err()};
  };

  sandbox.set_debug_switch(false);
  const auto [quiet_out, quiet_err] = run_until_shown();
  EXPECT_EQ(quiet_out, "");
  EXPECT_EQ(quiet_err, "");
  EXPECT_TRUE(sandbox.log().empty()) << "nothing is stored with the switch off";

  sandbox.set_debug_switch(true);
  const auto [told_out, told_err] = run_until_shown();
  EXPECT_EQ(told_out.rfind("desktop shell blueprint initialized:\n{\n  \"window\": {", 0), 0u) << told_out;
  EXPECT_TRUE(sandbox.log_entry("platform.bootstrap", "桌面客户端启动，文件日志已初始化。"));
  EXPECT_TRUE(sandbox.log_entry("platform.tray", "系统托盘已初始化。"));
}

// The set-up steps that may fail without stopping the start: the partner
// start (only for a SourceType of "Pebble", blanks trimmed; without its
// library a console line) and the recovery of an unfinished download (an
// unreadable download folder: a warning).
TEST(ShellProcess, SetUpStepsThatFailLeaveALineAndTheShellRunsOn) {
  struct Case {
    const char* name;
    std::optional<std::string> source_type;  // none: no source.cfg
    bool download_folder_unreadable;
    bool partner_started;
  };
  const Case cases[] = {
      {"Pebble with blanks", " Pebble ", false, true},
      {"lower case", "pebble", false, false},
      {"another code", "Pebble2", false, false},
      {"an unreadable download folder", std::nullopt, true, false},
  };
  const std::string partner_line = "Pebble SDK startup preparation failed: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox(VORNW_SHELL_EXE);
    if (c.source_type) write_text(sandbox.bin() / "source.cfg", "[Source]\r\nSourceType=" + *c.source_type + "\r\n");
    const fs::path downloads = sandbox.root() / "downloads";
    fs::create_directories(downloads);
    if (c.download_folder_unreadable) write_text(downloads / "82", "not a folder");
    auto shell = start_shell(sandbox, {"--start-by-launcher"}, {},
                             {{"VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", downloads.string()}}, /*capture=*/true);
    ASSERT_TRUE(shell.child);
    ASSERT_TRUE(sandbox.wait_for_log("platform.bootstrap", "桌面客户端启动，文件日志已初始化。", 60s));
    const bool warned = wait_until([&] {
      return sandbox.log_entry("delivery.recovery.failed", "启动时恢复未完成下载失败，继续进入客户端。").has_value();
    }, c.download_folder_unreadable ? 30s : 0s);
    EXPECT_EQ(warned, c.download_folder_unreadable);
    if (warned) {
      const auto entry = sandbox.log_entry("delivery.recovery.failed", "启动时恢复未完成下载失败，继续进入客户端。");
      EXPECT_EQ(entry->value("level", ""), "warning") << entry->dump();
      EXPECT_TRUE((*entry)["details"]["error"].get<std::string>().starts_with("读取下载目录失败 ")) << entry->dump();
    }
    EXPECT_TRUE(sandbox.log_entry("platform.tray", "系统托盘已初始化。")) << "the set-up went on";
    EXPECT_TRUE(shell.child->running());
    shell.child->kill();
    shell.child->wait_for(10s);
    const std::string err = shell.child->err();
    const std::size_t at = err.find(partner_line);
    EXPECT_EQ(at != std::string::npos, c.partner_started) << err;
    if (at != std::string::npos) {
      EXPECT_NE(err.find("PCPebbleSDK.dll", at), std::string::npos) << err;
    }
  }
}

// A pid that no process has any more (0 when no process could be started).
static int pid_of_an_ended_process() {
  ProcessOptions gone;
  gone.program = "true";
  auto ended = vornw::platform::start_process(gone);
  if (!ended) return 0;
  const int pid = static_cast<int>((*ended)->pid());
  (*ended)->wait_for(10s);
  return pid;
}

// A writer killed between writing its temporary and renaming it leaves the
// temporary behind; the next start removes those whose writer is gone.
TEST(ShellProcess, TemporariesOfKilledWritersGoAtStartUp) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  const int dead = pid_of_an_ended_process();
  ASSERT_GT(dead, 0);
  const std::string mine = std::to_string(::getpid());
  const fs::path db_dir = sandbox.root() / "ProgramData" / "Vorn.net";
  const fs::path cache = sandbox.bin() / "cache";
  for (const fs::path& dir : {db_dir, cache / "telemetry"}) fs::create_directories(dir);
  struct Planted {
    fs::path path;
    bool stays;
  };
  const Planted planted[] = {
      {db_dir / fmt::format(".Vornnet.db.tmp-{}-0-12345", dead), false},
      {cache / fmt::format(".device-id.tmp-{}-3-99", dead), false},
      {cache / "telemetry" / fmt::format(".queue.json.tmp-{}-1-7", dead), false},
      {sandbox.bin() / fmt::format(".linknode.cfg.tmp-{}-0-1", dead), false},
      {db_dir / fmt::format(".Vornnet.db.tmp-{}-0-12345", mine), true},  // its writer runs
      {db_dir / ".notes.tmp-x", true},                                   // not of this naming
      {db_dir / fmt::format("Vornnet.db.tmp-{}-0-1", dead), true},       // no leading dot
  };
  for (const Planted& p : planted) write_text(p.path, "half");
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("platform.bootstrap", "桌面客户端启动，文件日志已初始化。", 60s));
  for (const Planted& p : planted) EXPECT_EQ(fs::exists(p.path), p.stays) << p.path;
}

// A clear-and-redownload killed after it set a game folder aside under a trash
// name leaves it listed in the cache folder; the next start removes the listed
// folder, and only when it is still the very folder that was set aside.
TEST(ShellProcess, FoldersAKilledRedownloadSetAsideGoAtStartUp) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  const int dead = pid_of_an_ended_process();
  ASSERT_GT(dead, 0);
  const fs::path games = sandbox.root() / "games";
  const fs::path set_aside = games / fmt::format(".vornw-trash-{}-1", dead);
  const fs::path other = games / fmt::format(".vornw-trash-{}-2", dead);  // stands where the list names another folder
  for (const fs::path& dir : {set_aside / "Data", other}) fs::create_directories(dir);
  write_text(set_aside / "Data" / "pack.dat", "data");
  write_text(other / "notes", "mine");
  fs::create_directories(sandbox.bin() / "cache");
  struct stat st {};
  ASSERT_EQ(::stat(set_aside.c_str(), &st), 0);
  json folders = json::array();
  for (const auto& [trash, inode] : {std::pair{set_aside, st.st_ino}, std::pair{other, st.st_ino + 1000000}}) {
    folders.push_back({{"parent", vornw::hex_lower(games.string())}, {"name", vornw::hex_lower("ArdentHero")},
                       {"trash", trash.filename().string()}, {"device", static_cast<std::uint64_t>(st.st_dev)},
                       {"inode", static_cast<std::uint64_t>(inode)}, {"pid", dead}});
  }
  write_text(sandbox.bin() / "cache" / "redownload-trash.json", json{{"folders", folders}}.dump());
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  EXPECT_TRUE(sandbox.wait_for_log("legacy.clear_and_redownload", "已删除上次未删完的目录。", 60s));
  EXPECT_FALSE(fs::exists(set_aside));
  EXPECT_TRUE(fs::exists(other / "notes"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(sandbox.bin() / "cache" / "redownload-trash.json"); }, 10s));
}

TEST(ShellProcess, WithoutAdministratorRightsTheBoxIsShownAndTheExitCodeIs1) {
  Sandbox sandbox(VORNW_SHELL_EXE);
  auto started = start_shell(sandbox, {"--start-by-launcher"},
                             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(started.child);
  auto code = started.child->wait_for(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const json box = json::parse(sandbox.message_boxes(), nullptr, false);
  ASSERT_FALSE(box.is_discarded()) << sandbox.message_boxes();
  EXPECT_EQ(box, (json{{"title", "请以管理员身份运行"},
                       {"text", "请右键程序选择“以管理员身份运行”，或在 UAC 提示中选择“是”。"},
                       {"kind", "warning"}}));
}

class TrayQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TrayHost::get().available()) GTEST_SKIP() << "no system tray program (trayer) here";
  }
};

TEST_F(TrayQuit, AnsweredByThePageEndsWithTheFrontEndsConfirmation) {
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("answer-quit", 9);
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "ready", 60s));
  ASSERT_TRUE(TrayHost::get().choose_quit());
  auto code = shell.child->wait_for(7s);
  ASSERT_TRUE(code) << "the page's answer ends the shell before the fallback";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(sandbox.log_entry("platform.tray", "用户通过系统托盘请求退出程序。"));
  EXPECT_TRUE(sandbox.log_entry("e2e.page", "quit requested"));
  auto quit = sandbox.log_entry("platform.tray", "程序即将退出。");
  ASSERT_TRUE(quit);
  EXPECT_EQ((*quit)["details"], (json{{"reason", "tray_frontend_confirmed"}}));
}

TEST_F(TrayQuit, UnansweredEndsByTheFallbackAfterEightSeconds) {
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("ignore-quit", 9);
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "ready", 60s));
  ASSERT_TRUE(TrayHost::get().choose_quit());
  const auto asked = Clock::now();  // the menu entry is chosen now; the request follows it
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "quit requested", 10s)) << "the page heard the request";
  auto code = shell.child->wait_for(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_GE(Clock::now() - asked, 7500ms) << "not before the fallback";
  auto quit = sandbox.log_entry("platform.tray", "程序即将退出。");
  ASSERT_TRUE(quit);
  EXPECT_EQ((*quit)["details"], (json{{"reason", "tray_frontend_timeout"}}));
}

class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_work()) GTEST_SKIP() << "no private mount namespace here";
  }
};

TEST_F(Navigation, MakerSubDomainIsAllowedAndOtherHostsAreRefused) {
  RecordingServer peer;
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("navigate", peer.port());
  auto shell = start_shell(sandbox, {"--start-by-launcher"}, with_test_hosts(sandbox));
  ASSERT_TRUE(shell.child);
  const std::string port = std::to_string(peer.port());
  ASSERT_TRUE(wait_until([&] { return peer.beacon("still here"); }, 60s))
      << "refused navigations leave the page in place";
  ASSERT_TRUE(wait_until([&] { return !peer.shown().empty(); }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(peer.shown(), std::vector<std::string>{"game.vornw.com:" + port + "/allowed"})
      << "only the maker's sub-domain was shown; the bare domain, the second domain's other host and a "
         "foreign site were refused";
  EXPECT_EQ(sandbox.browser_journal(), "") << "before the page is interactive nothing goes to the browser";
  shell.child->kill();
  shell.child->wait_for(10s);
}

TEST_F(Navigation, PageScriptGuardsTheWindowAndSendsLinksToTheBrowser) {
  RecordingServer peer;
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("page-script", peer.port());
  auto shell = start_shell(sandbox, {"--start-by-launcher"}, with_test_hosts(sandbox));
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "opened", 60s));
  ASSERT_TRUE(wait_until([&] { return peer.saw("game.vornw.com:" + std::to_string(peer.port()) + "/linkframe"); }, 20s));
  auto guard = sandbox.log_entry("e2e.page", "guard");
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)["details"], (json{{"f5", true},
                                       {"f12", true},
                                       {"ctrl_r", true},
                                       {"ctrl_p", true},
                                       {"ctrl_0", true},
                                       {"ctrl_shift_i", true},
                                       {"alt_left", true},
                                       {"ctrl_a_body", true},
                                       {"ctrl_a_input", false},
                                       {"ctrl_c", false},
                                       {"letter", false},
                                       {"contextmenu", true},
                                       {"selectstart_body", true},
                                       {"selectstart_input", false},
                                       {"dragstart", true},
                                       {"style", true}}));
  EXPECT_EQ((*sandbox.log_entry("e2e.page", "opened"))["details"], (json{{"top_open_result", "null"}}));
  // The scripts' own clicks and windows open nothing without the player.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sandbox.browser_journal(), "");
  // The player's click on the frame's link opens it, and only it.
  ASSERT_TRUE(click_middle_of_main_window());
  ASSERT_TRUE(wait_until([&] { return !sandbox.browser_journal().empty(); }, 15s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sandbox.browser_journal(), "https://ardent.vornw.com/news?a=1&b=2\n");
  EXPECT_EQ(peer.shown(), std::vector<std::string>{}) << "no link was followed inside the window";
  shell.child->kill();
  shell.child->wait_for(10s);
}

TEST_F(Navigation, AfterEmbedInteractiveRemotePagesOpenInTheBrowserWhileFramesLoad) {
  RecordingServer peer;
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("embed-interactive", peer.port());
  auto shell = start_shell(sandbox, {"--start-by-launcher"}, with_test_hosts(sandbox));
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "armed", 60s));
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(sandbox.browser_journal(), "") << "the page's own navigation without a click opens nothing";
  ASSERT_TRUE(click_middle_of_main_window());
  ASSERT_TRUE(wait_until([&] { return peer.beacon("still here"); }, 60s)) << "the top-level page stays";
  EXPECT_EQ(peer.shown(), std::vector<std::string>{"game.vornw.com:" + port + "/frame"})
      << "the home view's frame loads; the remote top-level page is not shown";
  EXPECT_TRUE(wait_until([&] { return !sandbox.browser_journal().empty(); }, 10s));
  EXPECT_EQ(sandbox.browser_journal(), "http://game.vornw.com:" + port + "/top\n");
  shell.child->kill();
  shell.child->wait_for(10s);
}

// A page in a login window asks for downloads (a link with `download` that
// it clicks, an answer to save as a file): no file is saved anywhere, in the
// sandbox (its home and its download folder) or in root's home.
TEST(ShellProcess, APageInALoginWindowSavesNoFile) {
  RecordingServer peer;
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("download", peer.port());
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "login window opened", 60s));
  const std::string port = std::to_string(peer.port());
  EXPECT_TRUE(wait_until([&] { return peer.saw("127.0.0.1:" + port + "/attachment.bin"); }, 30s))
      << "the page asked for no download";
  std::this_thread::sleep_for(3s);
  std::vector<std::string> saved;
  for (const fs::path& dir : {sandbox.root(), fs::path("/root")}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it.depth() > 4) it.disable_recursion_pending();
      if (it->path().filename().string().find("vornw-e2e-download") != std::string::npos)
        saved.push_back(it->path().string());
    }
  }
  EXPECT_EQ(saved, std::vector<std::string>{});
  // Where the engine saves by itself, whatever else the walk met: the HOME it was given.
  for (const char* name : {"vornw-e2e-download-1.bin", "vornw-e2e-download-2.bin"})
    EXPECT_FALSE(fs::exists(sandbox.root() / "home" / name)) << name;
  shell.child->kill();
  shell.child->wait_for(10s);
}

TEST(ShellProcess, TelemetryCommandsAnswerAndTheFlushReachesThePage) {
  Sandbox sandbox(VORNW_E2E_SHELL_EXE);
  sandbox.write_source_cfg("telemetry", 9);
  // A service that refuses every connection: each report waits in data.db.
  ::setenv("VORNW_TELEMETRY_ENDPOINT", "http://127.0.0.1:9/telemetry/", 1);
  auto shell = start_shell(sandbox, {"--start-by-launcher"});
  ::unsetenv("VORNW_TELEMETRY_ENDPOINT");
  ASSERT_TRUE(shell.child);
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "telemetry replies", 60s));
  const json replies = (*sandbox.log_entry("e2e.page", "telemetry replies"))["details"];
  EXPECT_EQ(replies["init"]["accepted"], true);
  EXPECT_EQ(replies["init"]["session_id"], "s-e2e");
  EXPECT_EQ(replies["super"], (json{{"accepted", true}, {"property_count", 1}}));
  EXPECT_EQ(replies["login"], (json{{"accepted", true}, {"account_id", "player"}}));
  EXPECT_EQ(replies["track"]["queued"], true);
  EXPECT_EQ(replies["bad"], "invalid args `request` for command `telemetry_track`: missing field `event`");
  EXPECT_EQ(replies["flush"], (json{{"accepted", true}, {"flushed_count", 0}, {"pending_count", 3}}));
  ASSERT_TRUE(sandbox.wait_for_log("e2e.page", "flushed", 10s));
  EXPECT_EQ((*sandbox.log_entry("e2e.page", "flushed"))["details"],
            (json{{"accepted", true}, {"flushed_count", 0}, {"pending_count", 3}, {"reason", "e2e"}}));
  ASSERT_TRUE(sandbox.log_entry("telemetry.fenwick", "芬威缓存事件 flush 完成。"));
  shell.child->kill();
}
