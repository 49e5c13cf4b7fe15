// The install folder picker program under a real display and window manager,
// driven with xdotool: a typed folder comes back, Escape cancels, and a second
// call while the dialog is open is refused.
#include "shell/legacy_install/install_picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/test_support.h"
#include "framework/app.h"
#include "platform/process.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool xdotool(const std::vector<std::string>& args) {
  auto run = platform::run_process({.program = "xdotool", .args = args}, std::chrono::milliseconds(10000));
  return run && run->exit_code == 0;
}

// Waits until the picker's dialog is mapped and focused.
bool wait_for_dialog() {
  for (int i = 0; i < 200; ++i) {
    auto run = platform::run_process(
        {.program = "xdotool", .args = {"search", "--onlyvisible", "--name", "请选择 Ardent"}},
        std::chrono::milliseconds(5000));
    if (run && run->exit_code == 0 && !run->out.empty()) {
      const std::string id = run->out.substr(0, run->out.find('\n'));
      std::this_thread::sleep_for(400ms);
      return xdotool({"windowactivate", "--sync", id}) || true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(InstallPickerDisplayTest, TypedFolderEscapeAndBusy) {
  vornw::testing::TempDir dir("vornw-picker-");
  const fs::path chinese = dir.path() / "Ardent英雄";
  fs::create_directories(chinese);
  set_folder_picker_program_for_testing(fs::path(VORNW_FOLDER_PICKER_EXE));
  std::string typed, busy, cancelled;
  framework::Builder builder;
  builder.web_extension_dir(VORNW_WEBEXT_DIR)
      .setup([&](const framework::App& app) {
        std::thread([&, app] {
          framework::WindowSettings s;
          s.label = "main";
          auto main = app.create_window(s);
          if (!main) return app.exit(2);
          const PickerOwner owner = [&] { return main->native_handle(); };
          std::this_thread::sleep_for(500ms);
          auto first = std::async(std::launch::async, [&] { return legacy_pick_install_directory(owner); });
          if (!wait_for_dialog()) return app.exit(3);
          auto second = legacy_pick_install_directory(owner);
          busy = second ? "opened" : second.error();
          // The folder is typed into the location entry. On a loaded machine
          // a key can still be lost (the dialog lacked the focus, or the
          // entry's completion came between two keys), and the dialog then
          // stays open: it is typed again, over what the entry holds.
          for (int attempt = 0; attempt < 3 && first.wait_for(0s) != std::future_status::ready; ++attempt) {
            if (attempt > 0) (void)wait_for_dialog();
            xdotool({"key", "--clearmodifiers", "ctrl+l"});
            std::this_thread::sleep_for(300ms);
            xdotool({"key", "--clearmodifiers", "ctrl+a"});
            // xdotool types a character the keymap lacks by remapping a spare
            // key for it; a busy client may read the key after the next
            // remapping, so those characters go slowly.
            xdotool({"type", "--delay", "20", (dir.path() / "Ardent").string()});
            xdotool({"type", "--delay", "400", "英雄"});
            std::this_thread::sleep_for(300ms);
            xdotool({"key", "Return"});
            (void)first.wait_for(10s);
          }
          if (first.wait_for(5s) != std::future_status::ready) return app.exit(4);
          auto r = first.get();
          typed = r ? (r->selected_path ? *r->selected_path : "<null>") : r.error();

          auto again = std::async(std::launch::async, [&] { return legacy_pick_install_directory(owner); });
          if (!wait_for_dialog()) return app.exit(5);
          xdotool({"key", "Escape"});
          if (again.wait_for(15s) != std::future_status::ready) return app.exit(6);
          auto c = again.get();
          cancelled = c ? (c->selected_path ? *c->selected_path : "<null>") : c.error();
          app.exit(0);
        }).detach();
        return Status{};
      });
  auto code = builder.run_for_testing();
  set_folder_picker_program_for_testing(std::nullopt);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(busy, "目录选择窗口已经打开，请先完成或取消当前选择。");
  EXPECT_EQ(typed, chinese.string());
  EXPECT_EQ(cancelled, "<null>");
}

}  // namespace
}  // namespace vornw::shell
