// The launcher program under a display: the window shows only for an update,
// at the top left with its picture's size, keeps Enter and Escape to itself
// and ends cleanly when another program cancels it mid-download.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "launcher/launcher_dlg.h"
#include "testkit/support/launcher/program_sandbox.h"
#include "platform/code_page.h"
#include "platform/message_window.h"

namespace vornw::launcher {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::LauncherProgram;
using testing::put;

class LauncherWindow : public LauncherProgram {
 protected:
  void SetUp() override {
    LauncherProgram::SetUp();
    extra_env_["DISPLAY"] = std::getenv("DISPLAY");
    extra_env_["GDK_BACKEND"] = std::string("x11");
  }

  // The windows with the dialog's title (only the mapped ones when asked).
  std::vector<std::string> VisibleDialogs(bool only_visible = true) {
    std::vector<std::string> argv = {"xdotool", "search", "--name", DialogTitleUtf8()};
    if (only_visible) argv.insert(argv.begin() + 2, "--onlyvisible");
    const auto found = vornw::testing::run(argv);
    std::vector<std::string> ids;
    std::istringstream in(found.out);
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }

  std::vector<std::string> WaitForDialog(std::chrono::milliseconds limit, bool only_visible = true) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ids = VisibleDialogs(only_visible);
      if (!ids.empty()) return ids;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
};

TEST_F(LauncherWindow, NoUpdateMapsNoWindow) {
  SetLocalInnerVersion(9);
  const fs::path snapshots = work_.path() / "snapshots";
  fs::create_directories(snapshots);
  extra_env_["VORNW_TEST_LAUNCHER_SNAPSHOTS"] = snapshots.string();
  bool seen = false;
  std::thread watcher([&] { seen = !WaitForDialog(std::chrono::milliseconds(2500)).empty(); });
  const auto run = Run({"--kestrel", "abc"});
  watcher.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(seen);
  EXPECT_TRUE(fs::is_empty(snapshots)) << "nothing was painted";
  ASSERT_EQ(ClientStarts(1).size(), 1u);
}

TEST_F(LauncherWindow, AnUpdateShowsTheWindowAtTheTopLeftThenInstalls) {
  // The download waits until the window has been looked at (or 20 s).
  const fs::path gate = work_.path() / "window-seen";
  SlowDownload(20000, 0, gate);
  const fs::path snapshots = work_.path() / "snapshots";
  fs::create_directories(snapshots);
  extra_env_["VORNW_TEST_LAUNCHER_SNAPSHOTS"] = snapshots.string();
  std::string geometry;
  std::string libraries;  // what the launcher showing its window has mapped
  std::thread watcher([&] {
    const auto ids = WaitForDialog(std::chrono::seconds(15));
    for (const auto& id : ids) {
      std::string pid = vornw::testing::run({"xdotool", "getwindowpid", id}).out;
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      if (!pid.empty()) libraries += vornw::testing::slurp(fs::path("/proc") / pid / "maps");
    }
    for (const auto& id : ids) geometry += vornw::testing::run({"xdotool", "getwindowgeometry", "--shell", id}).out;
    put(gate, "");
  });
  const auto run = Run({});
  watcher.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(geometry.find("X=0\n"), std::string::npos) << geometry;

  EXPECT_NE(geometry.find("Y=0\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("WIDTH=646\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("HEIGHT=104\n"), std::string::npos) << geometry;
  EXPECT_FALSE(fs::is_empty(snapshots));
  // The window is drawn with Cairo alone: no GL driver is loaded for it, and
  // the client does not inherit the setting that keeps it out.
  EXPECT_NE(libraries.find("libgtk-3"), std::string::npos);
  EXPECT_EQ(libraries.find("libGL"), std::string::npos);
  const auto starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_TRUE(starts[0]["gdk_gl"].is_null());
  EXPECT_EQ(vornw::testing::slurp(program() / "b.txt"), "b content");
  EXPECT_TRUE(VisibleDialogs().empty()) << "the installing copy stays hidden";
}

TEST_F(LauncherWindow, KeysAreSwallowedAndACancelMidDownloadEndsCleanly) {
  SlowDownload(1500, 6);
  ::setenv("XDG_RUNTIME_DIR", (work_.path() / "rt").c_str(), 1);
  testkit::ChildRun run;
  std::thread launcher([&] { run = Run({}); });
  // The download runs: the window is up.
  for (int i = 0; i < 300 && Log().find("DOWNLOADING_FIELS") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto ids = WaitForDialog(std::chrono::seconds(3), false);
  EXPECT_FALSE(ids.empty()) << "the window is there during the download";
  for (const auto& id : ids) {
    vornw::testing::run({"xdotool", "windowactivate", "--sync", id});
    vornw::testing::run({"xdotool", "key", "--window", id, "Escape", "Return"});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto dialog = platform::find_window(std::nullopt, DialogTitleUtf8());
  if (!dialog) launcher.join();
  ASSERT_TRUE(dialog) << "Enter and Escape do nothing" << Log();
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::post_message(*dialog, WM_CANCEL_UPDATE, 0, 0));
  launcher.join();
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(ClientStarts(0, std::chrono::milliseconds(0)).empty());
  EXPECT_FALSE(fs::exists(program() / "launcher.old.exe"));
  EXPECT_EQ(vornw::testing::slurp(program() / "b.txt"), "old b");
}

// The windows titled `title` that are mapped, once there is one (up to `limit`).
std::vector<std::string> WaitForWindows(const std::string& title, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto found = vornw::testing::run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::vector<std::string> ids;
    std::istringstream in(found.out);
    for (std::string id; in >> id;) ids.push_back(id);
    if (!ids.empty() || std::chrono::steady_clock::now() > end) return ids;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(LauncherWindow, BoxesBeforeTheDialogOpenTheDisplay) {
  // What the box recorder records is no window: these runs record nothing.
  extra_env_["VORNW_TEST_MESSAGE_BOX_LOG"] = std::nullopt;
  // The unprivileged run reads the display's key and writes where it must.
  for (const fs::path& folder : {work_.path(), program()}) fs::permissions(folder, fs::perms(0755));
  const fs::path shared = work_.path() / "shared";
  for (const fs::path& folder : {shared / "pd", shared / "rt"}) fs::create_directories(folder);
  if (const char* key = std::getenv("XAUTHORITY"); key != nullptr && *key != '\0') {
    fs::copy_file(key, shared / "xauthority");
  }
  vornw::testing::run({"chmod", "-R", "0777", shared.string()});
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool unprivileged;
    const char* title;
    const char* text;
  } cases[] = {
      {"hand-off failure", {"--wait-for-client-exit", "-5"}, false, "提示",
       "等待旧版拉力网退出失败，请彻底退出旧版后重新启动拉力网。"},
      {"no administrator rights", {}, true, "请以管理员身份运行", "鼠标右键程序选择“以管理员身份运行”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv;
    auto env = Env();
    if (c.unprivileged) {
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      env["ProgramData"] = (shared / "pd").string();
      env["XDG_RUNTIME_DIR"] = (shared / "rt").string();
      env["HOME"] = shared.string();
      if (fs::exists(shared / "xauthority")) env["XAUTHORITY"] = (shared / "xauthority").string();
    }
    argv.push_back(launcher().string());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::ChildRun run;
    std::thread launcher([&] { run = testkit::run_child(argv, env, std::chrono::seconds(25)); });
    const std::string title = platform::ansi_to_utf8(c.title);
    const auto ids = WaitForWindows(title, std::chrono::seconds(15));
    EXPECT_EQ(ids.size(), 1u) << "one box titled " << title;
    std::string texts;
    for (const auto& id : ids) {
      texts += vornw::testing::run({"xdotool", "getwindowname", id}).out;
      // OK, as a player presses it; the window manager's close when the key
      // went elsewhere.
      vornw::testing::run({"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", "Return"});
      if (!WaitForWindows(title, std::chrono::milliseconds(0)).empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        vornw::testing::run({"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", "alt+F4"});
      }
    }
    launcher.join();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(texts, ids.empty() ? "" : title + "\n");
    // The box's words stay off the standard error stream once shown.
    EXPECT_EQ(run.err.find(platform::ansi_to_utf8(c.text)), std::string::npos) << run.err;
    EXPECT_TRUE(ClientStarts(0, std::chrono::milliseconds(0)).empty());
  }
}

}  // namespace
}  // namespace vornw::launcher
