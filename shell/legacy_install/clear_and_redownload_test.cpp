#include "shell/legacy_install/clear_and_redownload.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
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

// A deletion killed at any moment, on a file system that lists the newest
// entries first (the game's data before its programs): the folder then counts
// as installed only with all of its data, and the next start removes what the
// killed run left aside.
TEST_F(ClearAndRedownload, AKillAtAnyMomentLeavesNoInstallWithoutItsData) {
  const fs::path r = box_.root() / "killed";
  const int rounds = trial_rounds(12);
  constexpr int kFiles = 2000;
  int code = testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    fs::create_directories(r);
    if (::mount("tmpfs", r.c_str(), "tmpfs", 0, "size=32m") != 0) return 77;
    const fs::path game = r / "games" / "ArdentHero";
    const auto lay_out = [&] {
      fs::remove_all(r / "games");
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
        auto result = legacy_clear_and_redownload(settings_, paths_, {});
        ::_exit(result ? 0 : 1);
      }
      if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
      }
      ::waitpid(pid, nullptr, 0);
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    };
    // One whole run shows how long a deletion takes here.
    lay_out();
    const auto whole = run_killed_after(std::chrono::microseconds(-1));
    if (fs::exists(game)) return 2;
    for (int round = 0; round < rounds; ++round) {
      lay_out();
      run_killed_after(whole * round / rounds);
      invalidate_install_dir_cache();
      auto recorded = legacy_db_install_path();
      if (!recorded) return 3;
      const bool installed = *recorded && fs::path(**recorded) == game && is_legacy_install_dir(game);
      if (installed && data_files() != kFiles) return 10 + round;
      if (!*recorded && is_legacy_install_dir(game) && data_files() != kFiles) return 40 + round;
      // The next start: nothing the killed run set aside is left behind.
      remove_left_redownload_trash();
      for (const auto& entry : fs::directory_iterator(r / "games")) {
        if (entry.path().filename() != "ArdentHero") return 70 + round;
      }
    }
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0) << "10+n: round n left an installed folder without all its data; 70+n: something was left aside";
}

}  // namespace
}  // namespace vornw::shell
