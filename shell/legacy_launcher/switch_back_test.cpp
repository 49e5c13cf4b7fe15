/*
 * Exercises the switch to the older client against real files, child processes and sockets. The
 * fixture supplies the folders, settings, recorded exit codes and log records; open_or_restore
 * runs the whole command, while other tests call the hand-over, the launcher start or the delayed
 * exit directly. Exit and restore run on other threads, so the tests wait for their end before
 * they read exit codes or events. The last test forks, because the function it covers ends the
 * process.
 */
#include "shell/legacy_launcher/switch_back.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "testkit/support/platform/private_runtime_dir_for_testing.h"
#include "platform/process.h"
#include "shell/game_delivery/curl_tool.h"
#include "testkit/support/legacy_launcher/switch_back_test_support.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LegacyClientWorld;

// Makes a file of the size with the real truncate program.
void sized(const fs::path& path, int size) {
  // The parent folders are made first, since truncate creates a missing file but no missing
  // folder.
  fs::create_directories(path.parent_path());
  auto ran = platform::run_process({.program = "truncate", .args = {"-s", std::to_string(size), path.string()}});
  // ASSERT_TRUE returns from this helper only, so the caller goes on after a failed size; it also
  // requires the helper to return void.
  ASSERT_TRUE(ran && ran->exit_code == 0) << path;
}

// The folder's regular files and their sizes.
std::map<std::string, std::uintmax_t> listing(const fs::path& dir) {
  // The throwing overloads are used, so the folder has to exist; an empty folder gives an empty
  // map, which is what a case with nothing left compares against.
  std::map<std::string, std::uintmax_t> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = e.file_size();
  return files;
}

// Of the nine names only two stems come out. `Ardenthero_V1` folds into the earlier
// `Ardenthero_v1`, while a lower-case prefix, an upper-case suffix, another archive type, a bare
// package and a foreign prefix each drop the name.
TEST(PartialPackageStems, SuffixesAndPrefixMatchExactlyAndStemsCountOnce) {
  EXPECT_EQ(partial_package_stems({"Ardenthero_v1.zip.temp", "Ardenthero_v1.zip.downloading", "Ardenthero_V1.zip.temp",
                                   "ardenthero_v2.zip.temp", "Ardenthero_v3.zip.TEMP", "Ardenthero_v4.rar.temp",
                                   "Ardenthero_v5.zip", "Ardenthero_v6.zip.downloading", "Other_v1.zip.temp"}),
            (std::vector<std::string>{"Ardenthero_v1.zip", "Ardenthero_v6.zip"}));
  // The first spelling met stays.
  EXPECT_EQ(partial_package_stems({"Ardenthero_V1.zip.temp", "Ardenthero_v1.zip.downloading"}),
            (std::vector<std::string>{"Ardenthero_V1.zip"}));
}

class SwitchBack : public LegacyClientWorld {};

// The hand-over has two steps per package: `.downloading` against `.temp`, then the surviving
// `.temp` against the package file. The cases cover each step alone and then both in a row.
TEST_F(SwitchBack, PartialPackagesKeepTheLargerFile) {
  // A null `record` means that the case must log nothing; the two sizes are then left at 0 and are
  // not compared.
  struct Case {
    const char* name;
    std::map<std::string, int> before;
    std::map<std::string, std::uintmax_t> after;
    const char* record;  // the info record of the .temp against package step
    int temp_size = 0, package_size = 0;
  };
  // Ties go different ways in the two steps. With 5 against 5, `.temp` beats `.downloading`, but
  // the package file beats `.temp`. In the case with all three files, 10 replaces 5 first, so the
  // second step compares 10 with 8 and the package file goes; had the old 5 been compared, the
  // package would have stayed.
  const Case cases[] = {
      {"larger .downloading replaces .temp",
       {{"Ardenthero_v1.zip.downloading", 10}, {"Ardenthero_v1.zip.temp", 5}},
       {{"Ardenthero_v1.zip.temp", 10}},
       nullptr},
      {"equal sizes drop .downloading",
       {{"Ardenthero_v1.zip.downloading", 5}, {"Ardenthero_v1.zip.temp", 5}},
       {{"Ardenthero_v1.zip.temp", 5}},
       nullptr},
      {"smaller .downloading is dropped",
       {{"Ardenthero_v1.zip.downloading", 3}, {"Ardenthero_v1.zip.temp", 5}},
       {{"Ardenthero_v1.zip.temp", 5}},
       nullptr},
      {"lone .downloading becomes .temp", {{"Ardenthero_v1.zip.downloading", 7}}, {{"Ardenthero_v1.zip.temp", 7}}, nullptr},
      {"empty lone .downloading is dropped", {{"Ardenthero_v1.zip.downloading", 0}}, {}, nullptr},
      {"larger package drops .temp",
       {{"Ardenthero_v1.zip.temp", 5}, {"Ardenthero_v1.zip", 8}},
       {{"Ardenthero_v1.zip", 8}},
       "切换旧版前已删除较小的 .temp 残片，保留安装包续传文件。", 5, 8},
      {"equal package drops .temp",
       {{"Ardenthero_v1.zip.temp", 5}, {"Ardenthero_v1.zip", 5}},
       {{"Ardenthero_v1.zip", 5}},
       "切换旧版前已删除较小的 .temp 残片，保留安装包续传文件。", 5, 5},
      {"smaller package is dropped",
       {{"Ardenthero_v1.zip.temp", 8}, {"Ardenthero_v1.zip", 5}},
       {{"Ardenthero_v1.zip.temp", 8}},
       "切换旧版前已删除较小的安装包残片，保留 .temp 续传文件。", 8, 5},
      {"all three",
       {{"Ardenthero_v1.zip.downloading", 10}, {"Ardenthero_v1.zip.temp", 5}, {"Ardenthero_v1.zip", 8}},
       {{"Ardenthero_v1.zip.temp", 10}},
       "切换旧版前已删除较小的安装包残片，保留 .temp 续传文件。", 10, 8},
      {"other names stay",
       {{"ardenthero_v1.zip.temp", 5}, {"ardenthero_v1.zip", 8}, {"Ardenthero_v1.zip.TEMP", 4},
        {"Ardenthero_v1.zip", 2}},
       {{"ardenthero_v1.zip.temp", 5}, {"ardenthero_v1.zip", 8}, {"Ardenthero_v1.zip.TEMP", 4},
        {"Ardenthero_v1.zip", 2}},
       nullptr},
  };
  // The cases share one fixture, so files and log records of the previous case are cleared before
  // each round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(download_dir());
    fs::remove_all(box_.root() / "log");
    fs::create_directories(box_.root() / "log");
    // The writer is reset after its folder has been replaced and before the hand-over can log
    // anything, so the records read below belong to this case alone.
    reset_log_writer_for_testing();
    for (const auto& [name, size] : c.before) sized(download_dir() / name, size);
    ASSERT_TRUE(hand_over_partial_packages(download_dir(), settings_->switch_back));
    // The whole folder is compared, names and sizes together, so a leftover file fails the case as
    // much as a missing one.
    EXPECT_EQ(listing(download_dir()), c.after);
    auto records = log_records();
    if (!c.record) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Exactly one record is expected even when both steps had work to do: the step between
    // `.downloading` and `.temp` leaves no info record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["message"], c.record);
    const auto& details = records[0]["details"];
    EXPECT_EQ(details["temp_path"], (download_dir() / "Ardenthero_v1.zip.temp").string());
    EXPECT_EQ(details["package_path"], (download_dir() / "Ardenthero_v1.zip").string());
    // These are the sizes that were compared, so the size of the deleted file is reported too. For
    // the case with all three files `temp_size` is 10, the size after the first step.
    EXPECT_EQ(details["temp_size"], c.temp_size);
    EXPECT_EQ(details["package_size"], c.package_size);
  }
}

// A folder that does not exist has no partial packages and counts as success; any other failure to
// list it must stop the switch.
TEST_F(SwitchBack, DownloadFolderMissingIsFineUnreadableIsNot) {
  EXPECT_TRUE(hand_over_partial_packages(download_dir(), settings_->switch_back));
  // A regular file takes the place of the download folder, so listing it fails with a system error
  // other than a missing path.
  box_.write("dl/82", "a file, not a folder");
  auto listed = hand_over_partial_packages(download_dir(), settings_->switch_back);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "切换旧版前读取下载目录失败 " + download_dir().string() + ": Not a directory");
}

// Only `.temp` is held open here, while `.downloading` is free. The pair must still stay untouched
// until the holder is gone.
TEST_F(SwitchBack, PartialPackageHeldOpenIsWaitedFor) {
  sized(download_dir() / "Ardenthero_v1.zip.downloading", 10);
  sized(download_dir() / "Ardenthero_v1.zip.temp", 5);
  const auto temp = (download_dir() / "Ardenthero_v1.zip.temp").string();

  // A writer that never lets go: nothing is moved and the switch fails.
  {
    // tail -f keeps the file open for as long as it runs, which makes it a holder in another
    // process.
    auto holder = platform::start_process({.program = "tail", .args = {"-f", temp}, .capture_output = false});
    ASSERT_TRUE(holder);
    // The pause gives tail time to open the file; without it the hand-over could run before
    // anything is held.
    std::this_thread::sleep_for(200ms);
    auto held = hand_over_partial_packages(download_dir(), settings_->switch_back);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "切换旧版前安装包仍被其他程序占用 " + temp + "，请稍后再试。");
    // Both files are still there, so the wait comes before the first deletion or move and a
    // refused switch leaves the downloads as they were.
    EXPECT_EQ(listing(download_dir()).size(), 2u);
    (*holder)->kill();
  }

  // A writer that ends soon: the hand-over goes on once it is gone.
  settings_->switch_back.package_release_limit = 5s;
  auto holder = platform::start_process(
      {.program = "timeout", .args = {"0.6", "tail", "-f", temp}, .capture_output = false});
  ASSERT_TRUE(holder);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(hand_over_partial_packages(download_dir(), settings_->switch_back));
  // The 10-byte `.downloading` replaced the 5-byte `.temp` once the file was released.
  EXPECT_EQ(listing(download_dir()), (std::map<std::string, std::uintmax_t>{{"Ardenthero_v1.zip.temp", 10}}));
}

TEST_F(SwitchBack, BothExesLaunchTheLauncherAndEndTheShell) {
  place_both_exes();
  // Taken before the call, so the time measured below includes the whole exit delay and cannot
  // come out shorter than it.
  const auto started = std::chrono::steady_clock::now();
  auto reply = open_or_restore();
  ASSERT_TRUE(reply) << reply.error();
  // The reply is compared as text, which pins the order of the fields and `installer_path` as an
  // explicit null rather than an absent field.
  EXPECT_EQ(write_json(*reply), R"({"status":"launched","launcher_path":")" +
                                    (program() / "Vorn.net Launcher.exe").string() +
                                    R"(","installer_path":null,"install_root":")" + program().string() + R"("})");
  EXPECT_EQ(read_linknode_value(program() / "linknode.cfg", "Mainexe"), "Vorn.net.exe");
  // The launcher is started without waiting for it, so its journal may appear only after the
  // reply.
  ASSERT_TRUE(wait_for_journal("launcher"));
  const auto launcher = journal("launcher").at(0);
  // One entry is the program name alone: the launcher gets no arguments, and its working folder is
  // the program folder.
  EXPECT_EQ(launcher["argv"].size(), 1u);
  EXPECT_EQ(launcher["cwd"], program().string());
  // The exit comes from a detached thread after the delay, so exit codes are read only once the
  // call has been seen.
  ASSERT_TRUE(wait_exit_called());
  EXPECT_GE(std::chrono::steady_clock::now() - started, settings_->switch_back.exit_delay);
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(has_record("已启动旧版拉力网。"));
  // No download task, no download folder: no record of either.
  EXPECT_EQ(log_records().size(), 1u);
}

TEST_F(SwitchBack, CancelledDownloadsAreRecordedAndAFailedCancelStopsTheSwitch) {
  place_both_exes();
  std::vector<std::string> asked;
  // The callback notes the game and the reason of each request and reports two cancelled tasks,
  // the count expected in the log record below.
  delivery_tasks_->answer = [&](std::string_view game, std::string_view reason) -> Result<std::size_t> {
    asked.push_back(std::string(game) + "/" + std::string(reason));
    return std::size_t{2};
  };
  ASSERT_TRUE(open_or_restore());
  // One request for one game is expected; cancelling must not be repeated within a switch.
  EXPECT_EQ(asked, std::vector<std::string>{"82/legacy_launcher_switch"});
  auto records = log_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["message"], "切换旧版前已取消新拉力网下载任务。");
  EXPECT_EQ(records[0]["details"], (nlohmann::json{{"cancelled_count", 2}, {"game_id", "82"}}));

  // The same world is used again with a failing cancel. Both executables are still in place, so
  // the refusal can only come from the cancel step, whose own text follows the prefix.
  delivery_tasks_->answer = [](std::string_view, std::string_view) -> Result<std::size_t> {
    return fail("Delivery 状态锁已损坏。");
  };
  auto refused = open_or_restore();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "切换旧版前停止新拉力网下载失败: Delivery 状态锁已损坏。");
}

// A window and a semaphore are each enough to hold the switch back. Lingering for 3000 ms outlasts
// the wait limit of the fixture, while 250 ms ends within it.
TEST_F(SwitchBack, RunningOlderClientIsWaitedFor) {
  place_both_exes();
  struct Case {
    const char* name;
    nlohmann::json client;
    bool launched;
  };
  const Case cases[] = {
      {"window stays open", {{"window", true}, {"linger_ms", 3000}}, false},
      {"semaphore stays held", {{"semaphore", true}, {"linger_ms", 3000}}, false},
      {"client goes away in time", {{"window", true}, {"semaphore", true}, {"linger_ms", 250}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = start_older_client(c.client);
    auto reply = open_or_restore();
    if (c.launched) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, "launched");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "旧版拉力网仍在退出中，请稍后再试。");
      EXPECT_TRUE(has_record("旧版拉力网仍在退出中，已取消本次返回旧版。"));
    }
    // The client is ended and waited for before the next round, so its process does not run on
    // into the next case.
    client->kill();
    client->wait();
  }
}

// The first call finds neither file and stops at the file check, before anything is started.
TEST_F(SwitchBack, LauncherStartFailures) {
  auto missing = start_legacy_launcher(program() / "Vorn.net Launcher.exe", program());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "旧版拉力网文件不完整，已取消切换，请先恢复安装。");

  // An empty regular file passes the file check but cannot be executed, so the error comes from
  // the process start itself.
  box_.write("program/Vorn.net Launcher.exe", "");  // present, but no program
  place_double(program(), "Vorn.net.exe");
  auto broken = start_legacy_launcher(program() / "Vorn.net Launcher.exe", program());
  ASSERT_FALSE(broken);
  // Only the start of the text is compared, since the rest is the reason given by the system.
  EXPECT_TRUE(broken.error().starts_with("启动旧版拉力网失败 " + (program() / "Vorn.net Launcher.exe").string() + ": "))
      << broken.error();
}

TEST_F(SwitchBack, MissingClientStartsOneRestore) {
  // The configuration request stalls for a while; then there is no curl, and
  // the restore fails on its own thread.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one; getsockname reads it
  // back after listen for use in the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever accepts. The system completes the connection from the backlog, so the client
  // connects, sends its request and waits for an answer that does not come.
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  LegacyRestoreSettings& settings = settings_->restore;
  // The restore settings go back to their defaults before the two overrides, so no other value
  // from the fixture applies.
  settings = LegacyRestoreSettings{};
  settings.config_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/config/login-backgrounds.json";
  // The stalled request keeps the restore running for 1.5 s, which is the window in which the
  // second call must find it in progress.
  settings.config_total_timeout = 1500ms;
  set_path_reader_for_testing([] { return std::optional<std::string>(); });
  // Only the launcher is placed. With Vorn.net.exe missing the client is incomplete, so the
  // command chooses the restore over the launch.
  place_double(program(), "Vorn.net Launcher.exe");
  auto first = open_or_restore();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "restore_started");
  EXPECT_EQ(first->installer_path, (program() / "VornNetSetup.exe").string());

  // While it runs, a second call still hands the partial packages over.
  sized(download_dir() / "Ardenthero_v1.zip.downloading", 4);
  auto second = open_or_restore();
  ASSERT_TRUE(second) << second.error();
  // The running restore is reported with the same installer path and no second one is started; the
  // two events counted below confirm this.
  EXPECT_EQ(second->status, "restore_in_progress");
  EXPECT_EQ(second->installer_path, first->installer_path);
  EXPECT_EQ(listing(download_dir()), (std::map<std::string, std::uintmax_t>{{"Ardenthero_v1.zip.temp", 4}}));

  // The restore thread uses the path reader and sends events, so both the reset of the reader and
  // the look at the events wait for its end.
  ASSERT_TRUE(wait_restore_end());
  set_path_reader_for_testing(nullptr);
  ::close(silent);
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, "downloading");
  EXPECT_EQ(seen[1].status, "failed");
  EXPECT_EQ(seen[1].message, kCurlMissingText);
  EXPECT_EQ(seen[1].launcher_path, first->launcher_path);
  EXPECT_EQ(seen[1].installer_path, first->installer_path);
  // A failed restore leaves the shell running: no exit was asked for.
  EXPECT_TRUE(exit_codes().empty());
  // The stalled request fell back to the built-in address.
  bool warned = false;
  for (const auto& r : log_records()) {
    if (r["message"] != "外网恢复配置不可用，使用内置安装地址。") continue;
    warned = true;
    EXPECT_EQ(r["details"]["config_url"], settings.config_url);
    EXPECT_TRUE(r["details"]["error"].get<std::string>().starts_with("拉取恢复配置失败: Timeout")) << r;
  }
  // The flag makes the record compulsory; the loop alone would also pass if no such record had
  // been written.
  EXPECT_TRUE(warned);
  EXPECT_TRUE(has_record(std::string(kCurlMissingText)));
}

// The start is taken before the fork, so the lower bound of 300 ms holds whatever the fork itself
// costs.
TEST(HandoffExit, EndsTheProcessWithCodeZero) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The exit runs in a child because it would otherwise take the test runner down with it.
  if (pid == 0) {
    // The shell's own end: the process goes at once.
    struct EndingHost final : LegacyLauncherHost {
      Result<std::size_t> cancel_game_downloads(std::string_view, std::string_view) override { return 0; }
      EventSink& events() override { return sink; }
      void end_shell(int code) override { end_process_after_handoff(code); }
      testkit::RecordingEventSink sink;
    };
    // The host is handed over without another owner kept here, so the waiting thread has to hold
    // it until the delay is over.
    schedule_exit_after_handoff(std::make_shared<EndingHost>(), 300ms);
    // The main thread is still asleep when the exit is due. If the exit never came, the child
    // would end with code 7 after 10 s and the parent would see the wrong code.
    std::this_thread::sleep_for(10s);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, 300ms);
  // The bound of 5 s lies well below the sleep of 10 s, so passing it shows that the end did not
  // wait for the main thread.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace vornw::shell
