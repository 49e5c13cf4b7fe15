#include "shell/legacy_install/clear_and_redownload.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "platform/process.h"
#include "platform/tree_remover.h"
#include "shell/file_logger/file_logger.h"
#include "shell/legacy_install/legacy_install_settings.h"
#include "shell/linknode/linknode.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/program_dirs.h"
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
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (box_.root() / "home").c_str(), 1);
    fs::create_directories(box_.root() / "home");
    ::setenv("VORNW_LOG_DIR", (box_.root() / "log").c_str(), 1);
    set_debug_switch_for_testing(true);
    // Made as the shell makes them when it sets up, with the sandbox's HOME.
    settings_ = LegacyInstallSettings::from_environment();
    settings_.delete_retry_delay = std::chrono::milliseconds(1);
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
  LegacyInstallSettings settings_;
  // The settings a shell without its own makes: the default install folder.
  LegacyPathSettings paths_;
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
      {"a root-owned link on the way in a folder only root can write (/home -> var/home)",
       [&] {
         fs::create_directories(r / "image" / "var" / "home" / "player" / "Games");
         ::chmod((r / "image").c_str(), 0755);
         fs::create_directory_symlink("var/home", r / "image" / "home");
         make_install_layout(r / "image" / "var" / "home" / "player" / "Games" / "ArdentHero");
         return (r / "image" / "home" / "player" / "Games" / "ArdentHero").string();
       },
       {}, {r / "image" / "var" / "home" / "player" / "Games" / "ArdentHero"}, 0},
      {"a link on the way that another account could change",
       [&] {
         fs::create_directories(r / "theirs" / "var" / "home");
         ::chown((r / "theirs").c_str(), 65534, 65534);
         ::chmod((r / "theirs").c_str(), 0755);
         fs::create_directory_symlink("var/home", r / "theirs" / "home");
         make_install_layout(r / "theirs" / "var" / "home" / "ArdentHero");
         return (r / "theirs" / "home" / "ArdentHero").string();
       },
       {r / "theirs" / "var" / "home" / "ArdentHero" / "Ardent.exe"}, {}, 1},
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
    auto result = legacy_clear_and_redownload(settings_, paths_, {});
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
  auto nothing = legacy_clear_and_redownload(settings_, paths_, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->install_path, std::nullopt);
  EXPECT_EQ(nothing->deleted_folder, std::nullopt);
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n\n[82]\nInstallPath=\n");

  // The recorded ArdentHero folder, and its parent requested: deleted, then recorded again.
  fs::path game = box_.root() / "Games" / "ArdentHero";
  make_install_layout(game);
  record(game.string());
  auto again = legacy_clear_and_redownload(settings_, paths_, {(box_.root() / "Games").string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->install_path, game.string());
  EXPECT_EQ(again->deleted_folder, game.string());
  EXPECT_FALSE(fs::exists(game));
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n[82]\nInstallPath=" + game.string() + "\n");

  // A relative request is refused after the clearing.
  auto relative = legacy_clear_and_redownload(settings_, paths_, {"relative/dir"});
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
  auto result = legacy_clear_and_redownload(settings_, paths_, {});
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
    auto result = legacy_clear_and_redownload(settings_, paths_, {});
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
  struct Case {
    const char* name;
    std::string passwd;                     // extra lines of the password database
    std::function<std::string()> setup;     // in the namespace; gives the recorded folder
    std::vector<fs::path> survivors;        // files that must remain
    std::vector<fs::path> gone;             // files and folders that must be deleted
    std::vector<std::string> errors;        // delete_errors, in order
    bool deleted = false;                   // whether a folder is reported deleted
    std::function<std::string()> check = [] { return std::string(); };  // in the namespace: a fault, or ""
  };
  const fs::path photos = r / "photos";
  const auto account = [](const std::string& folder) { return "跳过用户目录 " + folder + "，不删除用户的个人文件。"; };
  // "游戏" in GBK: a folder name whose bytes are not UTF-8.
  const std::string gbk_name = "\xD3\xCE\xCF\xB7";
  const auto mount_tmpfs = [](const fs::path& at) {
    fs::create_directories(at);
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0;
  };
  const auto game_in = [&](const fs::path& folder) {
    make_install_layout(folder);
    sentinel(folder / "Data");
    return folder.string();
  };
  const std::vector<Case> cases = {
      {"another account's desktop holding the game", "player:x:1000:1000::/home/player:/bin/sh\n",
       [&] {
         make_install_layout("/home/player/Desktop");
         sentinel("/home/player/Desktop/notes");
         return std::string("/home/player/Desktop");
       },
       {"/home/player/Desktop/notes/sentinel", "/home/player/Desktop/Ardent.exe"}, {}, {account("/home/player/Desktop")}},
      {"a desktop renamed by the account's user-dirs.dirs", "player:x:1000:1000::/home/player:/bin/sh\n",
       [&] {
         fs::create_directories("/home/player/.config");
         testing::put("/home/player/.config/user-dirs.dirs",
                      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_MUSIC_DIR=\"/srv/music\"\n");
         make_install_layout("/home/player/桌面");
         sentinel("/home/player/桌面/photos");
         return std::string("/home/player/桌面");
       },
       {"/home/player/桌面/photos/sentinel", "/home/player/桌面/Ardent.exe"}, {}, {account("/home/player/桌面")}},
      {"an ancestor of another account's home", "bob:x:1001:1001::" + (r / "shared/ArdentHero/bob").string() + ":/bin/sh\n",
       [&] {
         make_install_layout(r / "shared" / "ArdentHero");
         sentinel(r / "shared" / "ArdentHero" / "bob");
         return (r / "shared" / "ArdentHero").string();
       },
       {r / "shared/ArdentHero/bob/sentinel", r / "shared/ArdentHero/Ardent.exe"}, {},
       {"跳过包含用户目录的 " + (r / "shared/ArdentHero").string() + "，不删除用户的个人文件。"}},
      {"a disk mounted with the game at its root", "",
       [&] {
         fs::create_directories("/media/player/GAMES");
         if (::mount("tmpfs", "/media/player/GAMES", "tmpfs", 0, "size=4m") != 0) return std::string();
         make_install_layout("/media/player/GAMES");
         sentinel("/media/player/GAMES/photos");
         return std::string("/media/player/GAMES");
       },
       {"/media/player/GAMES/photos/sentinel", "/media/player/GAMES/Ardent.exe"}, {},
       {"跳过挂载点 /media/player/GAMES，不删除其他挂载上的文件。"}},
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
      {"an account the password database does not list", "",
       [&] {
         make_install_layout("/home/dave/Desktop");
         sentinel("/home/dave/Desktop/notes");
         return std::string("/home/dave/Desktop");
       },
       {"/home/dave/Desktop/notes/sentinel", "/home/dave/Desktop/Ardent.exe"}, {}, {account("/home/dave/Desktop")}},
      {"a home beside a listed one, outside /home", "carol:x:1002:1002::/srv/people/carol:/bin/sh\n",
       [&] {
         if (!mount_tmpfs("/srv")) return std::string();
         make_install_layout("/srv/people/erin/Documents");
         return std::string("/srv/people/erin/Documents");
       },
       {"/srv/people/erin/Documents/Ardent.exe"}, {}, {account("/srv/people/erin/Documents")}},
      {"a user-dirs.dirs that is a link", "player:x:1000:1000::/home/player:/bin/sh\n",
       [&] {
         fs::create_directories("/home/player/.dotfiles");
         fs::create_directories("/home/player/.config");
         testing::put("/home/player/.dotfiles/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
         fs::create_symlink("/home/player/.dotfiles/user-dirs.dirs", "/home/player/.config/user-dirs.dirs");
         make_install_layout("/home/player/Schreibtisch");
         sentinel("/home/player/Schreibtisch/notes");
         return std::string("/home/player/Schreibtisch");
       },
       {"/home/player/Schreibtisch/notes/sentinel", "/home/player/Schreibtisch/Ardent.exe"}, {},
       {account("/home/player/Schreibtisch")}},
      {"a recorded path whose bytes are not UTF-8", "",
       [&] {
         sentinel(r / "data" / "游戏" / "ArdentHero");
         return game_in(r / "data" / gbk_name / "ArdentHero");
       },
       {r / "data/游戏/ArdentHero/sentinel"}, {r / "data" / gbk_name / "ArdentHero"}, {}, true},
      {"game folders one level below system folders", "",
       [&] {
         for (const char* over : {"/opt", "/mnt"}) {
           if (!mount_tmpfs(over)) return std::string();
         }
         game_in("/opt/ArdentHero");
         game_in("/mnt/ArdentHero");
         game_in("/home/ArdentHero");
         return std::string("/opt/ArdentHero");
       },
       {}, {"/opt/ArdentHero"}, {}, true,
       [&] {
         // The same rules for the other two, one command each.
         for (const char* folder : {"/mnt/ArdentHero", "/home/ArdentHero"}) {
           record(folder);
           auto again = legacy_clear_and_redownload(settings_, paths_, {});
           if (!again || again->deleted_folder != folder || fs::exists(folder)) return std::string("kept ") + folder;
         }
         return std::string();
       }},
      {"an account's folder of mounted disks holding the game", "",
       [&] {
         make_install_layout("/media/player");
         sentinel("/media/player/USB-STICK");
         return std::string("/media/player");
       },
       {"/media/player/USB-STICK/sentinel", "/media/player/Ardent.exe"}, {},
       {"跳过系统目录 /media/player，不删除系统文件。"}},
      {"the same folder under /run/media", "",
       [&] {
         if (::mount("tmpfs", "/run", "tmpfs", 0, "size=4m") != 0) return std::string();
         make_install_layout("/run/media/player");
         sentinel("/run/media/player/USB-STICK");
         return std::string("/run/media/player");
       },
       {"/run/media/player/USB-STICK/sentinel", "/run/media/player/Ardent.exe"}, {},
       {"跳过系统目录 /run/media/player，不删除系统文件。"}},
      {"a system folder itself holding the game", "",
       [&] {
         if (!mount_tmpfs("/opt")) return std::string();
         make_install_layout("/opt");
         return std::string("/opt");
       },
       {"/opt/Ardent.exe"}, {}, {"跳过系统目录 /opt，不删除系统文件。"}},
      {"an overlay whose layers lie on two file systems", "",
       [&] {
         const fs::path lower = r / "layers-a", upper = r / "layers-b", merged = r / "live";
         if (!mount_tmpfs(lower) || !mount_tmpfs(upper)) return std::string();
         game_in(lower / "ArdentHero");
         fs::create_directories(upper / "upper");
         fs::create_directories(upper / "work");
         fs::create_directories(merged);
         const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (upper / "upper").string() +
                                     ",workdir=" + (upper / "work").string();
         if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) return std::string();
         return (merged / "ArdentHero").string();
       },
       {r / "layers-a/ArdentHero/Ardent.exe"}, {r / "live/ArdentHero"}, {}, true},
      {"a file hard-linked into the game from outside", "",
       [&] {
         fs::create_directories(r / "keep");
         testing::put(r / "keep" / "notes.txt", "mine");
         ::chmod((r / "keep" / "notes.txt").c_str(), 0444);
         const std::string game = game_in(r / "linked" / "ArdentHero");
         fs::create_hard_link(r / "keep" / "notes.txt", r / "linked" / "ArdentHero" / "Data" / "notes.txt");
         ::chmod((r / "linked" / "ArdentHero" / "Data").c_str(), 0555);
         return game;
       },
       {r / "keep/notes.txt"}, {r / "linked/ArdentHero"}, {}, true,
       [&] {
         struct stat st {};
         if (::stat((r / "keep" / "notes.txt").c_str(), &st) != 0) return std::string("gone");
         return (st.st_mode & 07777) == 0444 ? std::string() : fmt::format("mode {:o}", st.st_mode & 07777);
       }},
  };
  std::vector<std::string> skipped;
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
      auto result = legacy_clear_and_redownload(settings_, paths_, {});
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
      out["fault"] = c.check();
      testing::put(report, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return 0;
    });
    if (code == 77) {
      // No namespace, or no mount of the kind the case needs (an overlay): the other cases still run.
      skipped.push_back(c.name);
      continue;
    }
    ASSERT_EQ(code, 0);
    auto out = nlohmann::json::parse(testing::slurp(report));
    ASSERT_TRUE(out["ok"].get<bool>()) << out.dump();
    EXPECT_EQ(out["missing"], nlohmann::json::array()) << out.dump();
    EXPECT_EQ(out["left"], nlohmann::json::array()) << out.dump();
    EXPECT_EQ(!out["deleted_folder"].is_null(), c.deleted) << out.dump();  // a refused folder stays, or part of it
    EXPECT_EQ(out["details"]["delete_errors"], nlohmann::json(c.errors)) << out.dump();
    EXPECT_EQ(out["fault"], "") << out.dump();
    for (const char* made : {"games", "data", "linked", "keep", "live", "layers-a", "layers-b"}) fs::remove_all(r / made);
  }
  if (skipped.size() == cases.size()) GTEST_SKIP() << "no private mount namespace here";
  for (const auto& name : skipped) std::cerr << "case not run here: " << name << '\n';
}

// The rounds of a long trial: `fallback` unless VORNW_TRIAL_ROUNDS asks for more.
int trial_rounds(int fallback) {
  const char* asked = std::getenv("VORNW_TRIAL_ROUNDS");
  const int rounds = asked ? std::atoi(asked) : 0;
  return rounds > 0 ? rounds : fallback;
}

// Sets or clears the immutable flag of a file: root itself may not remove it then.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Starts a copy of sleep at `exe`; its pid, or -1.
pid_t start_sleeper(const fs::path& exe) {
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A process that keeps the first attempt failing (a file that cannot be
// removed) and, once the deletion has begun, swaps the target's parent for a
// link to another game folder's parent, at a different moment each round,
// between the attempts. Nothing outside the folder that was checked may be
// touched: neither the other folder nor the process run from it.
TEST_F(ClearAndRedownload, ASwappedParentLeadsNoAttemptElsewhere) {
  LegacyInstallSettings slow = settings_;
  slow.delete_retry_delay = std::chrono::milliseconds(40);
  const fs::path r = box_.root() / "race";
  const int rounds = trial_rounds(6);
  int code = testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    fs::create_directories(r);
    if (::mount("tmpfs", r.c_str(), "tmpfs", 0, "size=16m") != 0) return 77;
    for (int round = 0; round < rounds; ++round) {
      const fs::path base = r / std::to_string(round);
      const fs::path game = base / "games" / "ArdentHero", victim = base / "victim" / "ArdentHero";
      make_install_layout(game);
      for (int i = 0; i < 40; ++i) testing::put(game / ("part" + std::to_string(i)), "data");
      testing::put(game / "locked", "x");
      if (!set_immutable(game / "locked", true)) return 77;
      make_install_layout(victim);
      sentinel(victim / "Data");
      const pid_t running = start_sleeper(victim / "Ardent.exe");
      record(game.string());
      // The swap comes 0 to 150 ms after the first removal: before the second,
      // third or fourth attempt (40, 80 and 120 ms apart).
      const int delay_ms = round * 150 / std::max(1, rounds - 1);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, game.c_str(), IN_DELETE) < 0) return 77;
      const pid_t swapper = ::fork();
      if (swapper == 0) {
        char event[4096];
        if (::read(watch, event, sizeof event) <= 0) ::_exit(1);
        ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
        std::error_code ec;
        fs::rename(base / "games", base / "games.moved", ec);
        fs::create_directory_symlink("victim", base / "games", ec);
        ::_exit(ec ? 1 : 0);
      }
      ::close(watch);
      auto result = legacy_clear_and_redownload(slow, paths_, {});
      // A deletion that never began would leave the swapper waiting: it is ended then.
      int swapped = 0;
      if (!testing::wait_until([&] { return ::waitpid(swapper, &swapped, WNOHANG) == swapper; },
                               std::chrono::seconds(5))) {
        ::kill(swapper, SIGKILL);
        ::waitpid(swapper, &swapped, 0);
      }
      const bool victim_kept = fs::exists(victim / "Data" / "sentinel") && fs::exists(victim / "Ardent.exe");
      const bool process_kept = ::kill(running, 0) == 0;
      ::kill(running, SIGKILL);
      ::waitpid(running, nullptr, 0);
      std::error_code walk_ec;
      for (fs::recursive_directory_iterator it(base, walk_ec), end; !walk_ec && it != end; it.increment(walk_ec)) {
        if (it->is_regular_file() && !it->is_symlink()) set_immutable(it->path(), false);
      }
      if (!result) return 2;
      if (!WIFEXITED(swapped) || WEXITSTATUS(swapped) != 0) return 3;
      if (!victim_kept) return 10 + round;
      if (!process_kept) return 40 + round;
      if (result->deleted_folder) return 4;  // the locked file kept the game folder
    }
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace or immutable files here";
  EXPECT_EQ(code, 0) << "10+n: the other game folder was deleted in round n; 40+n: its process was ended";
}

// A deletion into a chosen folder killed at any moment, on a file system that
// lists the newest entries first (the game's data before its programs): the
// record then names the old folder or the chosen one, never neither; the old
// folder counts as installed only with all of its data; and the next start
// removes what the killed run left aside. Every other round the list of
// set-aside folders cannot be written (a folder stands in its place): then
// nothing is set aside where no list names it.
TEST_F(ClearAndRedownload, AKillAtAnyMomentLeavesNoInstallWithoutItsData) {
  const fs::path r = box_.root() / "killed";
  const int rounds = trial_rounds(12);
  constexpr int kFiles = 2000;
  const fs::path list = cache_dir().value() / "redownload-trash.json";
  int code = testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    fs::create_directories(r);
    if (::mount("tmpfs", r.c_str(), "tmpfs", 0, "size=32m") != 0) return 77;
    const fs::path game = r / "games" / "ArdentHero", chosen = r / "chosen" / "ArdentHero";
    const auto lay_out = [&](bool list_writable) {
      fs::remove_all(r / "games");
      fs::remove_all(list);
      if (!list_writable) fs::create_directories(list);
      make_install_layout(game);
      for (int i = 0; i < kFiles; ++i) {
        const fs::path dir = game / "Data" / std::to_string(i % 10);
        fs::create_directories(dir);
        testing::put(dir / std::to_string(i), std::string(2048, 'd'));
      }
      record(game.string());
    };
    const auto data_files = [&] {
      int count = 0;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(game / "Data", ec), end; !ec && it != end; it.increment(ec)) {
        count += it->is_regular_file() ? 1 : 0;
      }
      return count;
    };
    const auto run_killed_after = [&](std::chrono::microseconds delay) {
      const auto start = std::chrono::steady_clock::now();
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto result = legacy_clear_and_redownload(settings_, paths_, {(r / "chosen").string()});
        ::_exit(result ? 0 : 1);
      }
      if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
      }
      ::waitpid(pid, nullptr, 0);
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    };
    // One whole run of each kind shows how long a deletion takes here.
    std::chrono::microseconds whole[2];
    for (const bool list_writable : {true, false}) {
      lay_out(list_writable);
      whole[list_writable] = run_killed_after(std::chrono::microseconds(-1));
      if (fs::exists(game)) return 2;
    }
    for (int round = 0; round < rounds; ++round) {
      const bool list_writable = round % 2 == 0;
      lay_out(list_writable);
      run_killed_after(whole[list_writable] * (round / 2 * 2 + 1) / (rounds + 1));
      invalidate_install_dir_cache();
      auto recorded = legacy_db_install_path();
      if (!recorded) return 3;
      if (!*recorded || (fs::path(**recorded) != game && fs::path(**recorded) != chosen)) return 100 + round;
      const bool installed = fs::path(**recorded) == game && is_legacy_install_dir(game);
      if (installed && data_files() != kFiles) return 10 + round;
      if (fs::path(**recorded) == chosen && is_legacy_install_dir(game) && data_files() != kFiles) return 40 + round;
      // The next start: nothing the killed run set aside is left behind.
      remove_left_redownload_trash();
      for (const auto& entry : fs::directory_iterator(r / "games")) {
        if (entry.path().filename() != "ArdentHero") return 70 + round;
      }
    }
    return 0;
  });
  fs::remove_all(list);
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0) << "10+n: round n left an installed folder without all its data; 70+n: something was left "
                        "aside; 100+n: the record named neither the old nor the chosen folder";
}

// The player's account of the tests: scripts/setup makes it; where it is
// missing it is made here the same way.
std::optional<std::pair<uid_t, gid_t>> player_account() {
  const auto look_up = []() -> std::optional<std::pair<uid_t, gid_t>> {
    if (const passwd* pw = ::getpwnam("vornw-window")) return std::pair{pw->pw_uid, pw->pw_gid};
    return std::nullopt;
  };
  if (auto found = look_up()) return found;
  testing::run({"useradd", "--system", "--no-create-home", "vornw-window"});
  return look_up();
}

// Whether a mount of the file system type `type` stands at `at`.
bool mounted_at(const fs::path& at, std::string_view type) {
  const std::string text = testing::slurp("/proc/self/mountinfo");
  return text.find(" " + at.string() + " ") != std::string::npos &&
         text.find(" - " + std::string(type)) != std::string::npos;
}

// A Windows disk as a desktop mounts one for the player: an NTFS image made by
// mkntfs, mounted by ntfs-3g with the player as the owner of everything and a
// umask. Its daemon dies with the calling process; it ends when the disk is
// unmounted. The daemon's pid, or -1 where FUSE or ntfs-3g is missing.
pid_t mount_windows_disk(const fs::path& image, const fs::path& at, uid_t uid, gid_t gid) {
  if (!fs::exists("/dev/fuse")) return -1;
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) return -1;
    ::close(fd);
  }
  const int made = testing::in_child([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("mkntfs", "mkntfs", "-F", "-f", "-q", image.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  if (made != 0) return -1;
  fs::create_directories(at);
  const std::string options = fmt::format("uid={},gid={},umask=022,no_detach", uid, gid);
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("ntfs-3g", "ntfs-3g", image.c_str(), at.c_str(), "-o", options.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (daemon < 0) return -1;
  if (!testing::wait_until([&] { return mounted_at(at, "fuse"); }, std::chrono::seconds(10))) {
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return -1;
  }
  return daemon;
}

// A disk without Unix owners, on which a rename that must not replace
// anything is refused (EINVAL): ntfs-3g where FUSE is there, else renames
// refused by the remover's test switch. The game is deleted where it stands,
// its programs first, and the chosen folder recorded.
TEST_F(ClearAndRedownload, ClearsAGameOnADiskWithoutUnixOwners) {
  const auto player = player_account();
  ASSERT_TRUE(player) << "no account vornw-window and none could be made";
  const fs::path r = box_.root(), disk = r / "windows-disk", report = r / "report.json";
  const int code = testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    const pid_t daemon = mount_windows_disk(r / "windows.img", disk, player->first, player->second);
    if (daemon < 0) {
      fs::create_directories(disk);
      platform::set_rename_refusal_for_testing(EINVAL);
    }
    const fs::path game = disk / "Games" / "ArdentHero";
    make_install_layout(game);
    for (int i = 0; i < 20; ++i) testing::put(game / "Data" / std::to_string(i), "data");
    struct stat st {};
    ::stat(game.c_str(), &st);
    record(game.string());
    auto result = legacy_clear_and_redownload(settings_, paths_, {(disk / "Games").string()});
    nlohmann::json out{{"case", daemon < 0 ? "renames refused by the test switch (no FUSE or ntfs-3g here)"
                                          : "an NTFS disk mounted by ntfs-3g"},
                       {"owner", st.st_uid},
                       {"ok", result.has_value()},
                       {"error", result ? "" : result.error()},
                       {"deleted_folder", result && result->deleted_folder ? *result->deleted_folder : ""},
                       {"left", fs::exists(game)},
                       {"db", db_text()},
                       {"details", last_log_details()}};
    testing::put(report, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (daemon >= 0) {
      ::umount2(disk.c_str(), 0);
      ::waitpid(daemon, nullptr, 0);
    }
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(code, 0);
  const auto out = nlohmann::json::parse(testing::slurp(report));
  std::cout << "case run: " << out["case"].get<std::string>() << '\n';
  RecordProperty("case", out["case"].get<std::string>());
  const std::string game = (disk / "Games" / "ArdentHero").string();
  ASSERT_TRUE(out["ok"].get<bool>()) << out.dump();
  EXPECT_EQ(out["deleted_folder"], game) << out.dump();
  EXPECT_FALSE(out["left"].get<bool>()) << out.dump();
  EXPECT_EQ(out["details"]["delete_errors"], nlohmann::json::array()) << out.dump();
  EXPECT_EQ(out["db"], "[VornNet]\nGUID=abc\n[82]\nInstallPath=" + game + "\n");
  if (out["case"] != "an NTFS disk mounted by ntfs-3g") return;
  EXPECT_EQ(out["owner"], player->first) << "the disk gives every file the player as its owner";
}

// Starts the command in a child process and kills it once the game folder
// has been renamed to its trash name in `parent` (a file that cannot be
// removed keeps the deletion busy meanwhile). The trash name, or "".
std::string kill_after_set_aside(const std::function<void()>& command, const fs::path& parent) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, parent.c_str(), IN_MOVED_TO) < 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    command();
    ::_exit(0);
  }
  alignas(inotify_event) char events[4096];
  pollfd ready{watch, POLLIN, 0};
  const ssize_t n = ::poll(&ready, 1, 30000) == 1 ? ::read(watch, events, sizeof events) : -1;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(watch);
  if (n <= 0) return "";
  const auto* event = reinterpret_cast<const inotify_event*>(events);
  return event->len ? std::string(event->name) : std::string();
}

// The entries of the list of set-aside folders, as the file holds them.
nlohmann::json trash_list() {
  const fs::path list = cache_dir().value() / "redownload-trash.json";
  if (!fs::exists(list)) return nlohmann::json::array();
  return nlohmann::json::parse(testing::slurp(list))["folders"];
}

// A game directly under a mount point (its disk is the games folder), set
// aside by a run that was killed: the next start removes it, keeps its entry
// while its disk is away, and does not take a later process of the same pid
// for the run that set it aside.
TEST_F(ClearAndRedownload, AKilledRunsSetAsideGameDirectlyUnderAMountPointGoesAtTheNextStart) {
  LegacyInstallSettings slow = settings_;
  slow.delete_retry_delay = std::chrono::milliseconds(300);
  const fs::path disk = box_.root() / "games-disk", away = box_.root() / "away";
  const int code = testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    fs::create_directories(disk);
    fs::create_directories(away);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0) return 77;
    const fs::path game = disk / "ArdentHero";
    make_install_layout(game);
    sentinel(game / "Data");
    testing::put(game / "Data" / "locked", "x");
    if (!set_immutable(game / "Data" / "locked", true)) return 77;
    record(game.string());
    const std::string trash =
        kill_after_set_aside([&] { (void)legacy_clear_and_redownload(slow, paths_, {}); }, disk);
    set_immutable(disk / trash / "Data" / "locked", false);
    if (trash.empty() || !fs::exists(disk / trash)) return 2;
    if (trash_list().size() != 1) return 3;
    // The disk away (moved elsewhere; an empty folder of another disk in its
    // place): the entry stays.
    if (::mount(disk.c_str(), away.c_str(), nullptr, MS_MOVE, nullptr) != 0) return 77;
    remove_left_redownload_trash();
    if (trash_list().size() != 1) return 4;
    if (::mount(away.c_str(), disk.c_str(), nullptr, MS_MOVE, nullptr) != 0) return 77;
    // The pid of the killed run, now another process's (a sleeper's).
    const pid_t sleeper = start_sleeper(box_.root() / "sleeper");
    nlohmann::json list = nlohmann::json::parse(testing::slurp(cache_dir().value() / "redownload-trash.json"));
    list["folders"][0]["pid"] = sleeper;
    testing::put(cache_dir().value() / "redownload-trash.json", list.dump());
    const std::size_t removed = remove_left_redownload_trash();
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    if (removed != 1 || fs::exists(disk / trash)) return 5;
    if (trash_list().size() != 0) return 6;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace, tmpfs with immutable files or mount move here";
  EXPECT_EQ(code, 0) << "2: nothing was set aside; 3: not listed; 4: an entry whose disk is away was dropped; "
                        "5: the set-aside folder stayed; 6: its entry stayed";
  const std::string log = testing::slurp(current_log_file_path().value());
  EXPECT_NE(log.find("保留待删除目录的记录。"), std::string::npos) << "the kept entry is logged";
}

// Folders a player made under the trash names a clearing could pick: the
// clearing still sets the game aside and removes it, and theirs stay.
TEST_F(ClearAndRedownload, PlantedTrashNamesStopNoClearing) {
  const fs::path games = box_.root() / "planted", game = games / "ArdentHero";
  make_install_layout(game);
  for (int n = 0; n <= 300; ++n) sentinel(games / fmt::format(".vornw-trash-{}-{}", ::getpid(), n));
  record(game.string());
  auto result = legacy_clear_and_redownload(settings_, paths_, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->deleted_folder, game.string()) << last_log_details().dump();
  EXPECT_FALSE(fs::exists(game));
  std::size_t planted = 0;
  for (const auto& entry : fs::directory_iterator(games)) planted += fs::exists(entry.path() / "sentinel") ? 1 : 0;
  EXPECT_EQ(planted, 301u);
}

}  // namespace
}  // namespace vornw::shell
