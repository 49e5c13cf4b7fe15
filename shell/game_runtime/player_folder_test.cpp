// The game's programs in a folder that a player's account owns, against the
// real updater double: they run as that account, in the folder held for
// their check, and what root writes there becomes the player's. As root, in a
// private mount and process namespace; the player is `vornw-window`, uid
// 65534 another account.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/test_support.h"
#include "platform/account.h"
#include "platform/known_folders.h"
#include "shell/game_runtime/background_update.h"
#include "shell/game_runtime/process_probe.h"
#include "shell/game_runtime/update_cache.h"
#include "shell/game_runtime/updater_start.h"
#include "shell/game_runtime/version_check.h"
#include "shell/signature_probe/game_program.h"
#include "testkit/support/game_runtime/runtime_test_support.h"
#include "testkit/support/game_runtime/signed_programs_for_testing.h"

using namespace vornw::shell;
using namespace std::chrono_literals;
namespace rt = vornw::shell::runtime_testing;
namespace fs = std::filesystem;
using nlohmann::json;
using vornw::RuntimeProcessState;

namespace {

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class PlayerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = vornw::platform::account_named("vornw-window");
    ASSERT_TRUE(account) << account.error();
    player_ = *account;
    set_update_cache_broken_for_testing(false);
    set_bridge_slot_broken_for_testing(false);
    ::chmod(sandbox_.program_data().c_str(), 0755);
    // The player's own folder, the game inside it.
    home_ = sandbox_.root() / "home";
    game_ = home_ / "game";
    fs::create_directories(game_ / "Config");
    publisher_.sign(VORNW_LAUNCHER_DOUBLE, game_ / "launcher.exe");
    give(home_);
    ::setenv("VORNW_LAUNCHER_SCENARIO", (sandbox_.root() / "scenario.json").c_str(), 1);
    // The journal lies where the player may write.
    ::setenv("VORNW_LAUNCHER_JOURNAL", (home_ / "journal.jsonl").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORNW_LAUNCHER_SCENARIO");
    ::unsetenv("VORNW_LAUNCHER_JOURNAL");
    vornw::testing::wait_until([] { return !process_running("launcher.exe").value_or(true) &&
                           !process_running("launcher.old.exe").value_or(true); }, 5s);
  }
  // The whole tree becomes the player's, as a player's own download would be.
  void give(const fs::path& root) {
    ASSERT_EQ(::lchown(root.c_str(), player_.uid, player_.gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), player_.uid, player_.gid);
  }
  void scenario(const json& s) { sandbox_.write("scenario.json", s.dump()); }
  std::vector<json> journal(const std::string& event = "") const {
    std::vector<json> out;
    std::istringstream in(vornw::testing::slurp(home_ / "journal.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded() && (event.empty() || entry.value("event", "") == event)) out.push_back(entry);
    }
    return out;
  }
  VersionCheckOutcome check() { return run_launcher_version_check(runtime_.timings, runtime_.probe, game_); }

  rt::LoggedSandbox sandbox_;
  rt::TestPublisher publisher_{sandbox_.root() / "pki"};
  rt::RuntimeEvents events_;
  std::shared_ptr<LegacyRuntimeState> state_ = std::make_shared<LegacyRuntimeState>();
  RuntimeContext runtime_ = rt::test_context(rt::fast_timings(), publisher_.probe());
  vornw::platform::Account player_;
  fs::path home_, game_;
};

// The updater runs as the folder's account, with no capability: it reaches
// the platform's bridge windows from its meeting folder, and patches the
// files root left in the folder (an earlier version's install), which are
// the player's by then. Nothing is made in the game folder for the start.
TEST_F(PlayerFolder, TheUpdaterRunsAsTheFoldersAccountAndPatchesTheGame) {
  // What an earlier version extracted as root.
  fs::create_directories(game_ / "data" / "maps");
  vornw::testing::put(game_ / "data" / "a.txt", "old");
  ASSERT_EQ(::chown((game_ / "data").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((game_ / "data" / "maps").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((game_ / "launcher.exe").c_str(), 0, 0), 0);
  // A root file linked into the folder under a second name is not given.
  vornw::testing::put(sandbox_.root() / "root-only", "secret");
  ASSERT_EQ(::link((sandbox_.root() / "root-only").c_str(), (game_ / "data" / "hard-link").c_str()), 0);
  scenario({{"checkversion",
             {{"steps",
               {{{"write", {{"file", "data/a.txt"}, {"text", "patched"}}}},
                {{"write", {{"file", "data/maps/new.txt"}, {"text", "made"}}}},
                {{"post", 5029}}}}}}});
  auto outcome = check();
  ASSERT_TRUE(std::holds_alternative<GameVersion>(outcome))
      << (std::holds_alternative<VersionCheckError>(outcome) ? std::get<VersionCheckError>(outcome).text : "none");
  const auto starts = journal("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["uid"], player_.uid);
  EXPECT_EQ(starts[0]["euid"], player_.uid);
  EXPECT_EQ(starts[0]["cwd"], game_.string());
  for (const auto& write : journal("write")) EXPECT_TRUE(write["error"].is_null()) << write.dump();
  EXPECT_EQ(vornw::testing::slurp(game_ / "data" / "a.txt"), "patched");
  EXPECT_EQ(vornw::testing::slurp(game_ / "data" / "maps" / "new.txt"), "made");
  for (const fs::path& p : {game_ / "data", game_ / "data" / "maps", game_ / "data" / "a.txt", game_ / "launcher.exe"})
    EXPECT_EQ(owner_of(p), player_.uid) << p;
  EXPECT_EQ(owner_of(sandbox_.root() / "root-only"), 0u);
  EXPECT_FALSE(fs::exists(game_ / ".checked-programs"));
  // Its image is the game folder's own file.
  EXPECT_EQ(starts[0]["folder"], game_.string());
}

// The double that finds its folder from its own image path finds the game
// folder when it runs as the folder's account.
TEST_F(PlayerFolder, AnUpdaterFindingItsFolderByItsImageFindsTheGame) {
  publisher_.sign(VORNW_LAUNCHER_BY_IMAGE_DOUBLE, game_ / "launcher.exe");
  give(game_);
  ::unsetenv("VORNW_LAUNCHER_JOURNAL");
  sandbox_.write("scenario.json", json{{"checkversion", {{"steps", {{{"post", 5029}}}}}}}.dump());
  ASSERT_TRUE(std::holds_alternative<GameVersion>(check()));
  std::istringstream in(vornw::testing::slurp(game_ / "launcher.journal.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "no journal in the game folder";
  EXPECT_EQ(json::parse(line)["folder"], game_.string());
}

// The updater restarting itself as launcher.old.exe: a link left under that
// name to a root file, or a player's process swapping its own program in,
// gives nothing root's rights and changes nothing outside the game.
TEST_F(PlayerFolder, LauncherOldExeSwappedOrLinkedRunsNothingAsRoot) {
  vornw::testing::put(sandbox_.root() / "root-file", "root's");
  ::chmod((sandbox_.root() / "root-file").c_str(), 0600);
  fs::create_symlink(sandbox_.root() / "root-file", game_ / "launcher.old.exe");
  ::lchown((game_ / "launcher.old.exe").c_str(), player_.uid, player_.gid);
  scenario({{"checkversion", {{"steps", {{{"spawn_old", {{"linger_ms", 200}}}}, {{"post", 5029}}}}}}});
  ASSERT_TRUE(std::holds_alternative<GameVersion>(check()));
  EXPECT_EQ(vornw::testing::slurp(sandbox_.root() / "root-file"), "root's");
  struct stat st {};
  ASSERT_EQ(::stat((sandbox_.root() / "root-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A player's process keeps putting its own script under the name.
  fs::remove(game_ / "launcher.old.exe");
  const fs::path marker = game_ / "swapped.uid";
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (vornw::platform::drop_to_account_raw(player_.uid, player_.gid, player_.groups.data(), player_.groups.size()))
      ::_exit(99);
    const std::string script = "#!/bin/sh\nid -u >> '" + marker.string() + "'\n";
    const auto end = std::chrono::steady_clock::now() + 3s;
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
      const fs::path temp = game_ / (".swap" + std::to_string(n));
      vornw::testing::put(temp, script);
      ::chmod(temp.c_str(), 0755);
      ::rename(temp.c_str(), (game_ / "launcher.old.exe").c_str());
    }
    ::_exit(0);
  }
  for (int round = 0; round < 4; ++round) (void)check();
  ::waitpid(swapper, nullptr, 0);
  for (const auto& start : journal("start")) EXPECT_EQ(start["uid"], player_.uid);
  std::istringstream ran(vornw::testing::slurp(marker));
  for (std::string uid; std::getline(ran, uid);) EXPECT_EQ(uid, std::to_string(player_.uid));
  for (const auto& e : fs::recursive_directory_iterator(game_)) EXPECT_NE(owner_of(e.path()), 0u) << e.path();
}

// A folder that more than one account other than root can write cannot say
// whose rights its programs get: the start is refused, naming it.
TEST_F(PlayerFolder, AFolderTwoAccountsCanWriteRefusesTheStart) {
  struct Case {
    const char* name;
    fs::path folder;
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  const Case cases[] = {
      {"the game folder, written by all", game_, 0777, player_.uid, player_.gid},
      {"the player's folder, written by the group of another account", home_, 0775, player_.uid, 65534},
      {"a root folder above, written by the group of another account", sandbox_.root(), 0775, 0, 65534},
  };
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    auto outcome = check();
    ASSERT_TRUE(std::holds_alternative<VersionCheckError>(outcome));
    EXPECT_EQ(std::get<VersionCheckError>(outcome).text,
              "启动版本检查器失败 " + (game_ / "launcher.exe").string() + ": 目录 " + c.folder.string() +
                  " 可由多个账户写入，拒绝以该目录的权限启动程序。");
    ::chown(c.folder.c_str(), before.st_uid, before.st_gid);
    ::chmod(c.folder.c_str(), before.st_mode & 07777);
  }
  EXPECT_TRUE(journal("start").empty());
  // A sticky folder every account writes (a /tmp) counts for its owner only.
  ASSERT_EQ(::chmod(sandbox_.root().c_str(), 01777), 0);
  EXPECT_TRUE(std::holds_alternative<GameVersion>(check()));
  ::chmod(sandbox_.root().c_str(), 0755);
}

// Pre-made private-copy folders of earlier versions never block the game,
// whatever stands under the name; one that an earlier version made (root's,
// with a copy a killed check left) is removed, so the player can delete
// their folder.
TEST_F(PlayerFolder, APremadeCheckedProgramsFolderNeverBlocksTheGame) {
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}}}});
  const fs::path old = game_ / ".checked-programs";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool stays;
  };
  const Case cases[] = {
      {"root's, mode 0755",
       [&] {
         fs::create_directory(old);
         ::chmod(old.c_str(), 0755);
       },
       false},
      {"root's, with a copy a killed check left",
       [&] {
         fs::create_directory(old);
         ::chmod(old.c_str(), 0700);
         vornw::testing::put(old / "launcher.exe", "x");
         ::chmod((old / "launcher.exe").c_str(), 0500);
       },
       false},
      {"the player's", [&] {
         fs::create_directory(old);
         ::chown(old.c_str(), player_.uid, player_.gid);
       }, true},
      {"a link", [&] { fs::create_symlink("/etc", old); }, true},
      {"a FIFO", [&] { ::mkfifo(old.c_str(), 0644); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto outcome = check();
    EXPECT_TRUE(std::holds_alternative<GameVersion>(outcome))
        << (std::holds_alternative<VersionCheckError>(outcome) ? std::get<VersionCheckError>(outcome).text : "none");
    struct stat st {};
    EXPECT_EQ(::lstat(old.c_str(), &st) == 0, c.stays);
    std::error_code ec;
    fs::remove_all(old, ec);
    ::unlink(old.c_str());
  }
}

// Programs that root's rights start (root alone writes every folder up to
// /) run from a checked copy under ProgramData; a program over the copy's
// size limit is refused before anything is copied.
TEST_F(PlayerFolder, AProgramOverTheSizeLimitIsRefusedBeforeItsCopy) {
  const fs::path root_game = sandbox_.root() / "root-game";
  fs::create_directories(root_game);
  {
    std::ofstream(root_game / "launcher.exe").put('M');
  }
  fs::resize_file(root_game / "launcher.exe", 8ull << 30);  // sparse
  auto verified = verify_game_program(publisher_.probe(), root_game / "launcher.exe");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "程序过大 " + (root_game / "launcher.exe").string() +
                                  ": 8589934592 字节，超过 1073741824 字节的上限");
  const auto copies = checked_copies_dir_of(root_game);
  ASSERT_TRUE(copies);
  EXPECT_TRUE(!fs::exists(*copies) || fs::is_empty(*copies));
}

// A copy that a start killed during its check left in the folder's checked
// copies (never in the game folder) goes at the next start there.
TEST_F(PlayerFolder, AStaleCopyGoesAtTheNextStart) {
  const fs::path root_game = sandbox_.root() / "root-game";
  fs::create_directories(root_game);
  publisher_.sign(VORNW_LAUNCHER_DOUBLE, root_game / "launcher.exe");
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}}}});
  const auto copies = checked_copies_dir_of(root_game);
  ASSERT_TRUE(copies);
  fs::create_directories(*copies);
  ::chmod(copies->c_str(), 0700);
  ::chmod(copies->parent_path().c_str(), 0700);
  vornw::testing::put(*copies / "Ardent.exe", "left by a killed check");
  ::chmod((*copies / "Ardent.exe").c_str(), 0500);
  auto outcome = run_launcher_version_check(runtime_.timings, runtime_.probe, root_game);
  ASSERT_TRUE(std::holds_alternative<GameVersion>(outcome))
      << (std::holds_alternative<VersionCheckError>(outcome) ? std::get<VersionCheckError>(outcome).text : "none");
  EXPECT_EQ(journal("start").at(0)["uid"], 0);
  EXPECT_FALSE(fs::exists(*copies / "Ardent.exe"));
  EXPECT_TRUE(fs::directory_iterator(root_game) != fs::directory_iterator());
  EXPECT_FALSE(fs::exists(root_game / ".checked-programs"));
}

// The folder held for the check is the folder the program runs in: swapped
// for a link right after the check, the program still starts in the folder
// that was checked, never in the link's target.
TEST_F(PlayerFolder, TheFolderSwappedAfterTheCheckGivesNoStartElsewhere) {
  const fs::path elsewhere = sandbox_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  scenario({{"checkversion", {{"steps", {{{"post", 5029}}}}}}});
  // A probe stand-in that swaps the game folder for a link once it answered.
  const fs::path away = home_ / "game.away";
  const fs::path probe_script = sandbox_.root() / "swapping-probe";
  vornw::testing::put(probe_script, "#!/bin/sh\n'" + std::string(VORNW_SIGNATURE_PROBE_EXE) +
                                        "' \"$@\"\nrc=$?\nmv '" + game_.string() + "' '" + away.string() +
                                        "' && ln -s '" + elsewhere.string() + "' '" + game_.string() +
                                        "'\nexit $rc\n");
  ::chmod(probe_script.c_str(), 0755);
  auto probe = publisher_.probe();
  probe.program = probe_script;
  auto outcome = run_launcher_version_check(runtime_.timings, probe, game_);
  ASSERT_TRUE(std::holds_alternative<GameVersion>(outcome));
  const auto starts = journal("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cwd"], away.string());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// One budget for the wait of a whole start: an earlier updater that never
// ends (stopped) costs the version check and the updater start one limit
// together, and the text gives the time really waited.
TEST_F(PlayerFolder, OneWaitBudgetForTheWholeStart) {
  scenario({{"checkversion", {{"steps", {{{"spawn_old", {{"linger_ms", 20000}}}}}}}}});
  ASSERT_FALSE(std::holds_alternative<VersionCheckError>(check()));
  ASSERT_TRUE(vornw::testing::wait_until([&] { return process_running_in("launcher.old.exe", game_).value_or(false); }, 3s));
  auto timings = rt::fast_timings();
  timings.updater_update_wait_limit = 1500ms;
  const RuntimeContext waiting = rt::test_context(timings, publisher_.probe());
  UpdaterWaitBudget budget(timings.updater_update_wait_limit);
  const auto begin = std::chrono::steady_clock::now();
  auto checked = run_launcher_version_check(waiting.timings, waiting.probe, game_, &budget);
  ASSERT_TRUE(std::holds_alternative<VersionCheckError>(checked));
  EXPECT_EQ(std::get<VersionCheckError>(checked).text,
            "启动版本检查器失败 " + (game_ / "launcher.exe").string() +
                ": 游戏目录中的 launcher.old.exe 仍在运行（已等待 1 秒），未启动新的更新。");
  ASSERT_TRUE(store_runtime_state(*state_, RuntimeProcessState{.game_id = "82", .status = "updating"}));
  auto updated = run_launcher_hot_update(waiting, *state_, "82", game_, false, &budget);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "启动更新器失败 " + (game_ / "launcher.exe").string() +
                                 ": 游戏目录中的 launcher.old.exe 仍在运行（已等待 1 秒），未启动新的更新。");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const auto exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (!ec && exe.starts_with(game_.string())) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
  }
}

}  // namespace
