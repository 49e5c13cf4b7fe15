#include "shell/legacy_install/clear_and_redownload.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "framework/app.h"
#include "platform/process.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/linknode/linknode.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

void make_install_layout(const fs::path& dir) {
  fs::create_directories(dir / "Config");
  testing::put(dir / "Ardent.exe", "MZ");
  testing::put(dir / "launcher.exe", "x");
  testing::put(dir / "Config" / "serverlist.ini", "node\n");
}

class ClearAndRedownload : public ::testing::Test {
 protected:
  void SetUp() override {
    LegacyInstallSettings settings;
    settings.delete_retry_delay = std::chrono::milliseconds(1);
    app_ = *framework::Builder().manage(settings).build_headless_for_testing();
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (box_.root() / "home").c_str(), 1);
    fs::create_directories(box_.root() / "home");
    ::setenv("VORNW_LOG_DIR", (box_.root() / "log").c_str(), 1);
    set_debug_switch_for_testing(true);
  }
  void TearDown() override {
    set_debug_switch_for_testing(std::nullopt);
    ::setenv("HOME", saved_home_.c_str(), 1);
  }
  void record(const std::string& folder) {
    box_.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\nGUID=abc\n[82]\nInstallPath=" + folder + "\n");
  }
  // The details of the command's last log line.
  static nlohmann::json last_log_details() {
    std::string text = Sandbox::read(current_log_file_path().value());
    std::size_t end = text.find_last_not_of('\n');
    std::size_t start = text.rfind('\n', end);
    return nlohmann::json::parse(text.substr(start == std::string::npos ? 0 : start + 1))["details"];
  }
  std::string db_text() const { return Sandbox::read(box_.program_data() / "Vorn.net" / "Vornnet.db"); }
  fs::path sentinel(const fs::path& dir) {
    fs::create_directories(dir);
    testing::put(dir / "sentinel", "keep");
    return dir / "sentinel";
  }

  Sandbox box_;
  std::string saved_home_;
  framework::App app_;
};

TEST_F(ClearAndRedownload, DeletesOnlyItsTargets) {
  const fs::path r = box_.root();
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // gives the recorded folder
    std::vector<fs::path> survivors;      // files that must remain
    std::vector<fs::path> gone;           // folders that must be deleted
    std::size_t refused;                  // targets protected or not deleted
  };
  const std::vector<Case> cases = {
      {"root", [] { return std::string("/"); }, {}, {}, 1},
      {"relative", [] { return std::string("VornGame/ArdentHero"); }, {}, {}, 1},
      {"home holding the game",
       [&] {
         make_install_layout(r / "home");
         sentinel(r / "home");
         return (r / "home").string();
       },
       {r / "home" / "sentinel", r / "home" / "Ardent.exe"}, {}, 1},
      {"home: only the game folder inside it",
       [&] {
         fs::remove(r / "home" / "Ardent.exe");
         make_install_layout(r / "home" / "ArdentHero");
         sentinel(r / "home" / "Documents");
         return (r / "home").string();
       },
       {r / "home" / "Documents" / "sentinel"}, {r / "home" / "ArdentHero"}, 0},
      {"the program folder's parent",
       [&] {
         make_install_layout(r);
         sentinel(r / "program");
         return r.string();
       },
       {r / "program" / "sentinel", r / "Ardent.exe"}, {}, 1},
      {"the program folder itself",
       [&] {
         make_install_layout(r / "program");
         return (r / "program").string();
       },
       {r / "program" / "Ardent.exe"}, {}, 1},
      {"the platform's Rally folder",
       [&] {
         make_install_layout(r / "VornGame" / "Rally");
         make_install_layout(r / "VornGame" / "ArdentHero");
         return (r / "VornGame" / "Rally").string() + "/";
       },
       {r / "VornGame" / "Rally" / "Ardent.exe"}, {r / "VornGame" / "ArdentHero"}, 1},
      {"a game folder that is a link out",
       [&] {
         sentinel(r / "outside");
         fs::create_directories(r / "games");
         fs::create_directory_symlink(r / "outside", r / "games" / "ArdentHero");
         return (r / "games" / "ArdentHero").string();
       },
       {r / "outside" / "sentinel"}, {}, 0},
      {"links inside are removed, not followed",
       [&] {
         sentinel(r / "outside2");
         make_install_layout(r / "g2" / "Ardent英雄");
         fs::create_directory_symlink(r / "outside2", r / "g2" / "Ardent英雄" / "link");
         fs::create_symlink(r / "outside2" / "sentinel", r / "g2" / "Ardent英雄" / "file-link");
         ::chmod((r / "g2" / "Ardent英雄" / "Config").c_str(), 0555);
         return (r / "g2" / "Ardent英雄").string();
       },
       {r / "outside2" / "sentinel"}, {r / "g2" / "Ardent英雄"}, 0},
      {"dot-dot parts",
       [&] {
         sentinel(r / "victim" / "ArdentHero");
         fs::create_directories(r / "games3" / "a");
         return (r / "games3" / "a").string() + "/../../victim";
       },
       {r / "victim" / "ArdentHero" / "sentinel"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.setup());
    auto result = legacy_clear_and_redownload(app_, {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->cleared);
    for (const auto& file : c.survivors) EXPECT_TRUE(fs::exists(file)) << file;
    for (const auto& dir : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << dir;
    EXPECT_EQ(result->deleted_folder.has_value(), !c.gone.empty());
    auto details = last_log_details();
    EXPECT_EQ(details["delete_errors"].size(), c.refused) << details.dump();
    EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n[82]\nInstallPath=\n");
  }
}

TEST_F(ClearAndRedownload, NothingRecordedAndARequestedTarget) {
  box_.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\r\nGUID=abc\r\n");
  auto nothing = legacy_clear_and_redownload(app_, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->install_path, std::nullopt);
  EXPECT_EQ(nothing->deleted_folder, std::nullopt);
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n\n[82]\nInstallPath=\n");

  // The recorded ArdentHero folder, and its parent requested: deleted, then recorded again.
  fs::path game = box_.root() / "Games" / "ArdentHero";
  make_install_layout(game);
  record(game.string());
  auto again = legacy_clear_and_redownload(app_, {(box_.root() / "Games").string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->install_path, game.string());
  EXPECT_EQ(again->deleted_folder, game.string());
  EXPECT_FALSE(fs::exists(game));
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n[82]\nInstallPath=" + game.string() + "\n");

  // A relative request is refused after the clearing.
  auto relative = legacy_clear_and_redownload(app_, {"relative/dir"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "安装目录必须是绝对路径：relative/dir/ArdentHero");
}

TEST_F(ClearAndRedownload, EndsOnlyProcessesRunFromTheTarget) {
  fs::path game = box_.root() / "VornGame" / "ArdentHero";
  make_install_layout(game);
  fs::copy_file("/bin/sleep", game / "Ardent.exe", fs::copy_options::overwrite_existing);
  fs::path outside = box_.root() / "elsewhere";
  fs::create_directories(outside);
  fs::copy_file("/bin/sleep", outside / "launcher.exe");
  auto inside = platform::start_process({game / "Ardent.exe", {"30"}, std::nullopt, {}, false, std::nullopt});
  auto other = platform::start_process({outside / "launcher.exe", {"30"}, std::nullopt, {}, false, std::nullopt});
  ASSERT_TRUE(inside && other);
  record(game.string());
  auto result = legacy_clear_and_redownload(app_, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->deleted_folder, game.string());
  EXPECT_TRUE((*inside)->wait_for(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE((*other)->running());
  (*other)->kill();
}

TEST_F(ClearAndRedownload, StaysOnItsFileSystem) {
  fs::path game = box_.root() / "mnt" / "ArdentHero";
  make_install_layout(game);
  fs::create_directories(game / "tmpfs");
  record(game.string());
  int code = testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", (game / "tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    testing::put(game / "tmpfs" / "sentinel", "keep");
    auto result = legacy_clear_and_redownload(app_, {});
    if (!result || result->deleted_folder) return 2;        // the mount point stays, so the folder does
    if (!fs::exists(game / "tmpfs" / "sentinel")) return 3;  // nothing on the other file system was touched
    if (fs::exists(game / "Ardent.exe")) return 4;           // the rest went
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

// Another account's folders, a disk and a bind mount, each in a private mount
// namespace of its own: tmpfs over /home and /media, and the password database
// replaced by a file bound over /etc/passwd. The command runs in the child;
// the parent checks what it reported and which bytes outside the game stayed.
TEST_F(ClearAndRedownload, LeavesEveryByteOutsideTheGame) {
  const fs::path r = box_.root();
  const std::string kept_text = "跳过程序安装目录，避免重新下载时删除拉力网自身。";
  struct Case {
    const char* name;
    std::string passwd;                     // extra lines of the password database
    std::function<std::string()> setup;     // in the namespace; gives the recorded folder
    std::vector<fs::path> survivors;        // files that must remain
    std::vector<fs::path> gone;             // files and folders that must be deleted
    std::vector<std::string> errors;        // delete_errors, in order
  };
  const fs::path photos = r / "photos";
  const std::vector<Case> cases = {
      {"another account's desktop holding the game", "player:x:1000:1000::/home/player:/bin/sh\n",
       [&] {
         make_install_layout("/home/player/Desktop");
         sentinel("/home/player/Desktop/notes");
         return std::string("/home/player/Desktop");
       },
       {"/home/player/Desktop/notes/sentinel", "/home/player/Desktop/Ardent.exe"}, {}, {kept_text}},
      {"a desktop renamed by the account's user-dirs.dirs", "player:x:1000:1000::/home/player:/bin/sh\n",
       [&] {
         fs::create_directories("/home/player/.config");
         testing::put("/home/player/.config/user-dirs.dirs",
                      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_MUSIC_DIR=\"/srv/music\"\n");
         make_install_layout("/home/player/桌面");
         sentinel("/home/player/桌面/photos");
         return std::string("/home/player/桌面");
       },
       {"/home/player/桌面/photos/sentinel", "/home/player/桌面/Ardent.exe"}, {}, {kept_text}},
      {"an ancestor of another account's home", "bob:x:1001:1001::" + (r / "shared/ArdentHero/bob").string() + ":/bin/sh\n",
       [&] {
         make_install_layout(r / "shared" / "ArdentHero");
         sentinel(r / "shared" / "ArdentHero" / "bob");
         return (r / "shared" / "ArdentHero").string();
       },
       {r / "shared/ArdentHero/bob/sentinel", r / "shared/ArdentHero/Ardent.exe"}, {}, {kept_text}},
      {"a disk mounted with the game at its root", "",
       [&] {
         fs::create_directories("/media/player/GAMES");
         if (::mount("tmpfs", "/media/player/GAMES", "tmpfs", 0, "size=4m") != 0) return std::string();
         make_install_layout("/media/player/GAMES");
         sentinel("/media/player/GAMES/photos");
         return std::string("/media/player/GAMES");
       },
       {"/media/player/GAMES/photos/sentinel", "/media/player/GAMES/Ardent.exe"}, {}, {kept_text}},
      {"a bind mount inside the game from the same file system", "",
       [&] {
         const fs::path game = r / "games" / "ArdentHero";
         make_install_layout(game);
         sentinel(photos);
         fs::create_directories(game / "Data" / "shared");
         if (::mount(photos.c_str(), (game / "Data" / "shared").c_str(), nullptr, MS_BIND, nullptr) != 0) {
           return std::string();
         }
         return game.string();
       },
       {photos / "sentinel"}, {r / "games/ArdentHero/Ardent.exe", r / "games/ArdentHero/Config"},
       {"跳过挂载点 " + (r / "games/ArdentHero/Data/shared").string() + "，不删除其他挂载上的文件。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path report = r / "report.json";
    fs::remove(report);
    const fs::path passwd = r / "passwd";
    testing::put(passwd, testing::slurp("/etc/passwd") + c.passwd);
    int code = testing::in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0) return 77;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
      for (const char* over : {"/home", "/media"}) {
        if (::mount("tmpfs", over, "tmpfs", 0, "size=4m") != 0) return 77;
      }
      if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 77;
      const std::string recorded = c.setup();
      if (recorded.empty()) return 77;
      record(recorded);
      auto result = legacy_clear_and_redownload(app_, {});
      nlohmann::json out{{"ok", result.has_value()}, {"details", last_log_details()}};
      if (result) out["deleted_folder"] = result->deleted_folder ? nlohmann::json(*result->deleted_folder) : nullptr;
      nlohmann::json missing = nlohmann::json::array(), left = nlohmann::json::array();
      for (const auto& file : c.survivors) {
        if (!fs::exists(file)) missing.push_back(file.string());
      }
      for (const auto& dir : c.gone) {
        if (fs::exists(fs::symlink_status(dir))) left.push_back(dir.string());
      }
      out["missing"] = missing;
      out["left"] = left;
      testing::put(report, out.dump());
      return 0;
    });
    if (code == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(code, 0);
    auto out = nlohmann::json::parse(testing::slurp(report));
    ASSERT_TRUE(out["ok"].get<bool>()) << out.dump();
    EXPECT_EQ(out["missing"], nlohmann::json::array()) << out.dump();
    EXPECT_EQ(out["left"], nlohmann::json::array()) << out.dump();
    EXPECT_TRUE(out["deleted_folder"].is_null()) << out.dump();  // each game folder stays, or part of it
    EXPECT_EQ(out["details"]["delete_errors"], nlohmann::json(c.errors)) << out.dump();
    fs::remove_all(r / "games");
  }
}

}  // namespace
}  // namespace vornw::shell
