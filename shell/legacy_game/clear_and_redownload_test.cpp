/*
 * Runs the clear and redownload command against real folders, processes and a database file inside
 * a sandbox. The fixture points HOME and the log folder into the sandbox and shortens the retry
 * delay; each test then records an install folder, calls the command and checks the disk, the
 * result and the database text. Refused and failed deletions do not fail the command, so the table
 * test counts them in the details of its last log line.
 */
#include "shell/legacy_game/clear_and_redownload.h"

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
#include "platform/process.h"
#include "shell/file_logger/file_logger.h"
#include "shell/linknode/linknode.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/legacy_paths/sandbox_for_testing.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Builds a folder with the files of an install, so that the command can take it for one by its
// contents even when its name says nothing.
void make_layout(const fs::path& dir) {
  fs::create_directories(dir / "Config");
  testing::put(dir / "Ardent.exe", "MZ");
  testing::put(dir / "launcher.exe", "x");
  testing::put(dir / "Config" / "serverlist.ini", "node\n");
}

class ClearAndRedownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deletions that cannot succeed go through four attempts; with 1 ms the waits add up to 6 ms
    // instead of 2.1 s.
    set_delete_retry_delay(std::chrono::milliseconds(1));
    // HOME is one of the folders the command protects, so moving it lets the tests aim at a home
    // folder without touching the real one.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (box_.root() / "home").c_str(), 1);
    fs::create_directories(box_.root() / "home");
    ::setenv("VORNW_LOG_DIR", (box_.root() / "log").c_str(), 1);
    set_debug_switch_for_testing(true);
  }
  void TearDown() override {
    set_debug_switch_for_testing(std::nullopt);
    set_delete_retry_delay(std::chrono::milliseconds(350));
    ::setenv("HOME", saved_home_.c_str(), 1);
  }
  void record(const std::string& folder) {
    box_.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\nGUID=abc\n[82]\nInstallPath=" + folder + "\n");
  }
  // The details of the command's last log line.
  static nlohmann::json last_log_details() {
    std::string text = Sandbox::read(current_log_file_path().value());
    // Skips the closing newline, then takes the text after the newline before it. With a single
    // line rfind finds nothing and parsing starts at 0.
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
};

// The cases run in order in one sandbox, so a later one sees what earlier ones left behind.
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
         make_layout(r / "home");
         sentinel(r / "home");
         return (r / "home").string();
       },
       {r / "home" / "sentinel", r / "home" / "Ardent.exe"}, {}, 1},
      {"home: only the game folder inside it",
       [&] {
         // The case before left a full layout in home. Without Ardent.exe home no longer passes
         // for an install, so the target becomes the ArdentHero folder inside it, and Documents
         // beside that must survive.
         fs::remove(r / "home" / "Ardent.exe");
         make_layout(r / "home" / "ArdentHero");
         sentinel(r / "home" / "Documents");
         return (r / "home").string();
       },
       {r / "home" / "Documents" / "sentinel"}, {r / "home" / "ArdentHero"}, 0},
      {"the program folder's parent",
       [&] {
         // Turns the sandbox root into an install. It holds both the home and the program folder,
         // so deleting it would take them along.
         make_layout(r);
         sentinel(r / "program");
         return r.string();
       },
       {r / "program" / "sentinel", r / "Ardent.exe"}, {}, 1},
      {"the program folder itself",
       [&] {
         make_layout(r / "program");
         return (r / "program").string();
       },
       {r / "program" / "Ardent.exe"}, {}, 1},
      {"the platform's Rally folder",
       [&] {
         // Gives both outcomes in one run: Rally is refused by its name and its parent's, while
         // the ArdentHero beside it is deleted. The slash at the end checks that the comparison
         // ignores it.
         make_layout(r / "VornGame" / "Rally");
         make_layout(r / "VornGame" / "ArdentHero");
         return (r / "VornGame" / "Rally").string() + "/";
       },
       {r / "VornGame" / "Rally" / "Ardent.exe"}, {r / "VornGame" / "ArdentHero"}, 1},
      {"a game folder that is a link out",
       [&] {
         sentinel(r / "outside");
         fs::create_directories(r / "games");
         // The target is a link, so it is skipped as no real folder. That is neither a deletion
         // nor an error, hence 0 refused and nothing gone.
         fs::create_directory_symlink(r / "outside", r / "games" / "ArdentHero");
         return (r / "games" / "ArdentHero").string();
       },
       {r / "outside" / "sentinel"}, {}, 0},
      {"links inside are removed, not followed",
       [&] {
         sentinel(r / "outside2");
         make_layout(r / "g2" / "Ardent英雄");
         // Both links lead to outside2. Deleting through them would take the sentinel; removing
         // the links themselves leaves it. Config is then made read-only, so its file can go only
         // after the owner's write permission is restored.
         fs::create_directory_symlink(r / "outside2", r / "g2" / "Ardent英雄" / "link");
         fs::create_symlink(r / "outside2" / "sentinel", r / "g2" / "Ardent英雄" / "file-link");
         ::chmod((r / "g2" / "Ardent英雄" / "Config").c_str(), 0555);
         return (r / "g2" / "Ardent英雄").string();
       },
       {r / "outside2" / "sentinel"}, {r / "g2" / "Ardent英雄"}, 0},
      {"dot-dot parts",
       [&] {
         // Taken literally, the recorded path leads to victim, whose ArdentHero would be deleted.
         // The ".." parts alone are reason to refuse it.
         sentinel(r / "victim" / "ArdentHero");
         fs::create_directories(r / "games3" / "a");
         return (r / "games3" / "a").string() + "/../../victim";
       },
       {r / "victim" / "ArdentHero" / "sentinel"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.setup());
    // An empty request: nothing new is recorded, so InstallPath must end up blank in each case,
    // even where the deletion was refused.
    auto result = legacy_clear_and_redownload({});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->cleared);
    for (const auto& file : c.survivors) EXPECT_TRUE(fs::exists(file)) << file;
    // Asks for the status of the entry itself, so a leftover link with a missing destination would
    // still count as existing.
    for (const auto& dir : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << dir;
    EXPECT_EQ(result->deleted_folder.has_value(), !c.gone.empty());
    auto details = last_log_details();
    EXPECT_EQ(details["delete_errors"].size(), c.refused) << details.dump();
    EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n[82]\nInstallPath=\n");
  }
}

TEST_F(ClearAndRedownload, NothingRecordedAndARequestedTarget) {
  // There is no [82] section yet: clearing adds one with a blank InstallPath, and the file's CRLF
  // line ends come out as LF.
  box_.write("programdata/Vorn.net/Vornnet.db", "[VornNet]\r\nGUID=abc\r\n");
  auto nothing = legacy_clear_and_redownload({});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->install_path, std::nullopt);
  EXPECT_EQ(nothing->deleted_folder, std::nullopt);
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n\n[82]\nInstallPath=\n");

  // The recorded ArdentHero folder, and its parent requested: deleted, then recorded again.
  fs::path game = box_.root() / "Games" / "ArdentHero";
  make_layout(game);
  record(game.string());
  // The request names only the parent; ArdentHero is appended, so the folder just deleted is also
  // the one recorded for the download.
  auto again = legacy_clear_and_redownload({(box_.root() / "Games").string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->install_path, game.string());
  EXPECT_EQ(again->deleted_folder, game.string());
  EXPECT_FALSE(fs::exists(game));
  EXPECT_EQ(db_text(), "[VornNet]\nGUID=abc\n[82]\nInstallPath=" + game.string() + "\n");

  // A relative request is refused after the clearing.
  auto relative = legacy_clear_and_redownload({"relative/dir"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "安装目录必须是绝对路径：relative/dir/ArdentHero");
}

TEST_F(ClearAndRedownload, EndsOnlyProcessesRunFromTheTarget) {
  fs::path game = box_.root() / "VornGame" / "ArdentHero";
  make_layout(game);
  // A copy of sleep under the game's name gives a process whose program file lies inside the
  // target.
  fs::copy_file("/bin/sleep", game / "Ardent.exe", fs::copy_options::overwrite_existing);
  fs::path outside = box_.root() / "elsewhere";
  fs::create_directories(outside);
  // Has the name of a launcher but lies elsewhere, so it shows that processes are picked by
  // location and not by name.
  fs::copy_file("/bin/sleep", outside / "launcher.exe");
  auto inside = platform::start_process({game / "Ardent.exe", {"30"}, std::nullopt, {}, false, std::nullopt});
  auto other = platform::start_process({outside / "launcher.exe", {"30"}, std::nullopt, {}, false, std::nullopt});
  ASSERT_TRUE(inside && other);
  record(game.string());
  auto result = legacy_clear_and_redownload({});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->deleted_folder, game.string());
  // The process would sleep for 30 s, so an exit within 5 s means it was ended.
  EXPECT_TRUE((*inside)->wait_for(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE((*other)->running());
  (*other)->kill();
}

TEST_F(ClearAndRedownload, StaysOnItsFileSystem) {
  fs::path game = box_.root() / "mnt" / "ArdentHero";
  make_layout(game);
  fs::create_directories(game / "tmpfs");
  record(game.string());
  // Done in a child process, because leaving the mount namespace would otherwise change it for the
  // tests that follow. The exit code tells which check failed; 77 means the setup was not
  // permitted.
  int code = testing::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    // Makes the mounts private first, so the tmpfs mounted next does not spread to the namespace
    // outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", (game / "tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    testing::put(game / "tmpfs" / "sentinel", "keep");
    auto result = legacy_clear_and_redownload({});
    // The command must still succeed: the folder that stays is only reported among the deletion
    // errors.
    if (!result || result->deleted_folder) return 2;        // the mount point stays, so the folder does
    if (!fs::exists(game / "tmpfs" / "sentinel")) return 3;  // nothing on the other file system was touched
    if (fs::exists(game / "Ardent.exe")) return 4;           // the rest went
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vornw::shell
