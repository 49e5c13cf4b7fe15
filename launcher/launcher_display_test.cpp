// The launcher program under a display: the window shows only for an update,
// at the top left with its picture's size, keeps Enter and Escape to itself
// and ends cleanly when another program cancels it mid-download.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "launcher/launcher_dlg.h"
#include "launcher/program_sandbox.h"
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

}  // namespace
}  // namespace vornw::launcher
