// The launcher program itself, started in a sandbox program folder.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <thread>

#include "testkit/support/launcher/http_trickle_server.h"
#include "testkit/support/launcher/program_sandbox.h"
#include "platform/file_lock.h"
#include "platform/message_window.h"
#include "platform/profile.h"
#include "testkit/services/black_hole.h"

namespace vornw::launcher {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::LauncherProgram;
using testing::LauncherOnItsOwnDisk;
using testing::ReadJsonLines;
using testing::put;
using testing::slurp;

TEST_F(LauncherProgram, HandoffFailuresShowTheBox) {
  const std::vector<std::vector<std::string>> cases = {
      {"--wait-for-client-exit", "4294967296"}, {"--wait-for-client-exit", "-5"}, {"--wait-for-client-exit"},
      {"--wait-for-client-exit", "1", "--wait-for-client-exit", "1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    fs::remove(boxes());
    const auto run = Run(args);
    EXPECT_EQ(run.exit_code, 0);
    const auto shown = ReadJsonLines(boxes());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["title"], platform::ansi_to_utf8("提示"));
    EXPECT_EQ(shown[0]["text"], platform::ansi_to_utf8("等待旧版拉力网退出失败，请彻底退出旧版后重新启动拉力网。"));
  }
  EXPECT_NE(Log().find("[Handoff] waiting for previous client failed. error=87"), std::string::npos);
  EXPECT_TRUE(ClientStarts(0, std::chrono::milliseconds(0)).empty());
}

TEST_F(LauncherProgram, NoUpdateStartsTheClientWithThePassThroughValue) {
  SetLocalInnerVersion(9);
  put(work_.path() / "pd" / "fwreport" / "data.db", "old events");
  // A client that ended already is no reason to wait.
  auto ended = testing::run({"true"});
  ASSERT_EQ(ended.exit_code, 0);
  const auto run = Run({"--kestrel", "abc", "--wait-for-client-exit", "2147483646"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_EQ(starts[0]["argv"], json::array({(program() / "Vorn.net.exe").string(), "--start-by-launcher", "--kestrel",
                                            "abc"}));
  EXPECT_EQ(starts[0]["cwd"], program().string());
  EXPECT_EQ(starts[0]["fds"], json::array({0, 1, 2})) << "the client inherits no descriptor of the launcher";
  EXPECT_FALSE(fs::exists(work_.path() / "pd" / "fwreport" / "data.db"));
  EXPECT_EQ(slurp(program() / "b.txt"), "old b");
  EXPECT_NE(Log().find("比对结果(最新)"), std::string::npos);
  EXPECT_TRUE(ReadJsonLines(boxes()).empty());

  // Telemetry: the initialisation record and the events by name.
  const auto bodies = Telemetry();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["event_name"], "init");
  EXPECT_EQ(bodies[0]["game_id"], 100882);
  EXPECT_EQ(bodies[0]["channel"], "vorn_platform_100882_platform");
  EXPECT_EQ(bodies[0]["os"], "PC_lanucher");
  std::vector<std::string> names;
  for (std::size_t i = 1; i < bodies.size(); ++i) names.push_back(bodies[i]["event_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"lanucher:ePointLauncherRun1", "lanucher:ePointLaucherCheckUpdate2",
                                             "lanucher:ePointLaucherStartDownload30",
                                             "lanucher:ePointLaucherUpdateEnd3"}));
  // The installation's identity is made once and read back.
  const std::string db = slurp(work_.path() / "pd" / "Vorn.net" / "Vornnet.db");
  const auto guid = db.find("GUID=");
  ASSERT_NE(guid, std::string::npos);
  const std::string id = db.substr(guid + 5, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(bodies[0]["device_id"], id);
  EXPECT_NE(db.find("InstallTime="), std::string::npos);
  Run({});
  EXPECT_EQ(slurp(work_.path() / "pd" / "Vorn.net" / "Vornnet.db"), db);
}

TEST_F(LauncherProgram, TelemetrySettingsAndFailuresChangeNothingElse) {
  SetLocalInnerVersion(9);
  struct Case {
    const char* name;
    std::string settings;
    std::optional<std::string> url;
    std::string channel;
    int game_id;
  };
  const Case cases[] = {
      {"app id and suffix", "[General]\r\nFwAppId =777\r\nSDKVersionExtend=beta\r\n", std::nullopt,
       "vorn_platform_777_beta", 777},
      {"a GBK suffix", "[General]\r\nSDKVersionExtend=\xB2\xE2\xCA\xD4\xFF\r\n", std::nullopt, "", 100882},
      {"a dead service", "[General]\r\n", std::string("http://127.0.0.1:9/telemetry/"), "", 0},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(program() / "settings.cfg", c.settings);
    if (c.url) extra_env_["VORNW_STATPOST_PRODUCTION_URL"] = *c.url;
    const std::size_t before = double_->journal("telemetry").size();
    EXPECT_EQ(Run({}).exit_code, 0);
    EXPECT_EQ(ClientStarts(++starts).size(), starts) << "the client starts whatever telemetry does";
    const auto bodies = Telemetry();
    if (c.url) {
      EXPECT_EQ(bodies.size(), before);
      continue;
    }
    ASSERT_GT(bodies.size(), before);
    EXPECT_EQ(bodies[before]["game_id"], c.game_id);
    if (!c.channel.empty()) {
      EXPECT_EQ(bodies[before]["channel"], c.channel);
    }
    EXPECT_EQ(bodies.back()["event_name"], "lanucher:ePointLaucherUpdateEnd3");
  }
}

TEST_F(LauncherProgram, AnUpdateInstallsThroughTheCopyAndStartsTheClient) {
  const auto run = Run({"--kestrel", "v1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_EQ(starts[0]["argv"], json::array({(program() / "Vorn.net.exe").string(), "--start-by-launcher", "--kestrel",
                                            "v1"}));
  EXPECT_EQ(starts[0]["fds"], json::array({0, 1, 2})) << "nothing inherited through the installing copy";
  for (const auto& f : fixture_.platform_files) {
    std::string rel = f.name.substr(9);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(testing::run({"md5sum", (program() / rel).string()}).out.substr(0, 32), testkit::md5_hex_of(f.bytes))
        << rel;
  }
  EXPECT_TRUE(fs::exists(program() / "launcher.old.exe"));
  EXPECT_EQ(fs::status(program() / "launcher.old.exe").permissions(), fs::status(launcher()).permissions());
  EXPECT_NE(slurp(program() / "Config" / "UpdateCfg.xml").find("<InnerVersion>9</InnerVersion>"), std::string::npos);
  const std::string log = Log();
  EXPECT_NE(log.find("launcher.old.exe start success ."), std::string::npos);
  EXPECT_NE(log.find("Update complete."), std::string::npos);

  // The next launcher takes the lock at once and finds nothing to do.
  const auto start = std::chrono::steady_clock::now();
  Run({});
  EXPECT_EQ(ClientStarts(2).size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Log().find("CheckSingleInstance, launcher is running"), std::string::npos);
}

// The process ids whose executable is `exe`.
std::vector<int> ProcessesOf(const fs::path& exe) {
  std::vector<int> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (fs::read_symlink(it->path() / "exe", link_error) == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST_F(LauncherProgram, AnInstallKilledMidwayRunsAgainOnTheNextStart) {
  // More files, so that the install takes a while.
  for (int i = 0; i < 120; ++i) {
    fixture_.platform_files.push_back({"Vorn.net\\d\\f" + std::to_string(i), testing::pattern_bytes(60000, 10 + i)});
  }
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  const std::string old_config = slurp(program() / "Config" / "UpdateCfg.xml");
  std::thread first([&] { Run({}); });
  const fs::path copy = program() / "launcher.old.exe";
  bool killed = false;
  // The copy's set-up done, its install starts at once.
  const std::string ready = "initNet:Succeed!";
  for (int i = 0; i < 2000 && !killed; ++i) {
    const std::string log = Log();
    const auto first = log.find(ready);
    if (first != std::string::npos && log.find(ready, first + 1) != std::string::npos) {
      for (int pid : ProcessesOf(copy)) killed = ::kill(pid, SIGKILL) == 0 || killed;
    }
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  first.join();
  ASSERT_TRUE(killed) << Log();
  // Nothing half-written: each file old or new, and the old lists until the end.
  for (const auto& f : fixture_.platform_files) {
    std::string rel = f.name.substr(9);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (fs::exists(program() / rel)) {
      const std::string now = slurp(program() / rel);
      EXPECT_TRUE(now == f.bytes || (rel == "b.txt" && now == "old b")) << rel;
    }
  }
  if (ClientStarts(0, std::chrono::milliseconds(0)).empty()) {
    EXPECT_EQ(slurp(program() / "Config" / "UpdateCfg.xml"), old_config);
  }
  // The next start installs again and starts the client.
  Run({});
  const auto starts = ClientStarts(1);
  ASSERT_GE(starts.size(), 1u) << Log();
  for (const auto& f : fixture_.platform_files) {
    std::string rel = f.name.substr(9);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(testing::run({"md5sum", (program() / rel).string()}).out.substr(0, 32), testkit::md5_hex_of(f.bytes))
        << rel;
  }
  EXPECT_NE(slurp(program() / "Config" / "UpdateCfg.xml").find("<InnerVersion>9</InnerVersion>"), std::string::npos);
}

// The start time of a process (clock ticks after boot), as /proc gives it.
std::string StartTimeOf(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// What a killed writer left: its temporaries go at the next start, in the
// folders the launcher writes (those of its lists); other files of similar
// names, and temporaries elsewhere, stay. A writer counts as gone when no
// process has its pid, when it is a zombie, or when the process of its pid
// started at another time than the temporary's name records.
TEST_F(LauncherProgram, AKilledWritersTemporariesGoAtTheNextStart) {
  SetLocalInnerVersion(9);
  put(program() / "Config" / "PlatformFileList.xml",
      "<Root><File FileName=\"Vorn.net\\b.txt\" MD5=\"0\"/><File FileName=\"Vorn.net\\bin\\a.dll.gz\" MD5=\"0\"/></Root>");
  // A writer that is gone, a killed one not yet reaped, and one that still
  // runs (this test).
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const pid_t zombie = ::fork();
  if (zombie == 0) ::pause();
  ASSERT_GT(zombie, 0);
  const std::string zombie_start = StartTimeOf(zombie);
  ASSERT_EQ(::kill(zombie, SIGKILL), 0);
  for (int i = 0; i < 500 && StartTimeOf(zombie).empty() == false &&
                  slurp("/proc/" + std::to_string(zombie) + "/stat").find(") Z") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string gone = std::to_string(child), alive = std::to_string(::getpid());
  const std::string dead = std::to_string(zombie), alive_start = StartTimeOf(::getpid());
  const std::string earlier_start = std::to_string(std::stoull(alive_start) - 1);
  const struct {
    fs::path file;
    bool removed;
  } files[] = {
      {program() / "b.txt.new-Ab12Cd", true},
      {program() / "bin" / "a.dll.new-zz99ZZ", true},
      {program() / "Config" / "UpdateCfg.xml.new-000000", true},
      {program() / "notes.new-1", false},
      {program() / "b.txt.new-Ab12Cd7", false},
      {program() / ".new-abcdef", false},
      {program() / (".b.txt.tmp-" + gone + "-0-12345"), true},
      {program() / "bin" / (".a.dll.tmp-" + gone + "-3-99"), true},
      {program() / "bin" / (".a.dll.tmp-" + alive + "-3-99"), false},
      {program() / (".b.txt.tmp-" + gone + "-x"), false},
      {program() / (".b.txt.tmp-" + dead + "-1-5"), true},
      {program() / "bin" / (".a.dll.tmp-" + dead + "-2-5-" + zombie_start), true},
      {program() / (".b.txt.tmp-" + alive + "-4-5-" + earlier_start), true},
      {program() / (".b.txt.tmp-" + alive + "-5-5-" + alive_start), false},
      {program() / "other" / (".x.tmp-" + gone + "-0-1"), false},
      {program() / "other" / "x.new-Ab12Cd", false},
  };
  for (const auto& f : files) {
    fs::create_directories(f.file.parent_path());
    put(f.file, std::string(4096, 'h'));
  }
  const auto run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ClientStarts(1).size(), 1u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.file), !f.removed) << f.file;
  EXPECT_EQ(slurp(program() / "b.txt"), "old b");
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
}

// Whether a process of `exe` has `file` open.
bool HeldOpenBy(const fs::path& exe, const fs::path& file) {
  for (int pid : ProcessesOf(exe)) {
    std::error_code error;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
      std::error_code link_error;
      if (fs::read_symlink(it->path(), link_error) == file) return true;
    }
  }
  return false;
}

// Vornnet.db is shared with the shell and Statpost: the launcher's
// read-modify-write of it waits for the file's sidecar lock.
TEST_F(LauncherProgram, TheLauncherWritesVornnetDbUnderItsLock) {
  SetLocalInnerVersion(9);
  const fs::path db = work_.path() / "pd" / "Vorn.net" / "Vornnet.db";
  fs::create_directories(db.parent_path());
  extra_env_["VORNW_FILE_LOCK_WAIT_MS"] = "60000";
  auto held = platform::lock_sidecar(db);
  ASSERT_TRUE(held) << held.error();
  testkit::ChildRun run;
  std::thread runner([&] { run = Run({}); });
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = HeldOpenBy(launcher(), platform::sidecar_lock_path(db));
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(waiting) << "the launcher waits for the lock";
  EXPECT_TRUE(platform::get_private_profile_string("VornNet", "GUID", "", db).empty())
      << "nothing written before the lock is had";
  // Another writer's key, written while it holds the lock.
  ASSERT_TRUE(platform::write_private_profile_string("Other", "Key", "kept", db));
  held = std::unexpected(std::string("released"));
  runner.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ClientStarts(1).size(), 1u);
  EXPECT_EQ(platform::get_private_profile_string("Other", "Key", "", db), "kept");
  EXPECT_FALSE(platform::get_private_profile_string("VornNet", "GUID", "", db).empty());
}

// A lock that another program keeps for the whole run costs the start-up one
// bounded wait, named in the log, not one wait per read-modify-write: the
// client starts well within the run's limit (the database's three users at
// the default wait of a lock took 20 s and more).
TEST_F(LauncherProgram, AHeldVornnetDbLockCostsOneBoundedWait) {
  SetLocalInnerVersion(9);
  const fs::path db = work_.path() / "pd" / "Vorn.net" / "Vornnet.db";
  fs::create_directories(db.parent_path());
  ASSERT_TRUE(platform::write_private_profile_string("VornNet", "GUID", "0123456789abcdef0123456789abcdef", db));
  const auto held = platform::lock_sidecar(db);
  ASSERT_TRUE(held) << held.error();
  const auto run = Run({}, std::chrono::seconds(12));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ClientStarts(1, std::chrono::seconds(0)).size(), 1u) << Log();
  const std::string log = Log();
  const std::string named = "Vornnet.db被其他进程锁定";
  EXPECT_NE(log.find(named), std::string::npos) << log;
  EXPECT_NE(log.find("Vornnet.db.lock"), std::string::npos) << log;
}

// What a backup killed between two moves left: the next start moves the
// journaled folders still in place, and nothing else.
TEST_F(LauncherProgram, AnInterruptedBackupIsFinishedAtTheNextStart) {
  SetLocalInnerVersion(9);
  const fs::path backup = program() / "Backup";
  fs::create_directories(backup / "Vorn.net.10");
  fs::create_directories(program() / "Vorn.net.2");
  fs::create_directories(program() / "Vorn.net.beta");
  fs::create_directories(program() / "Vorn.net.11");  // made after the backup began
  fs::create_directories(work_.path() / "outside");
  const char journal[] = "Vorn.net.10\0Vorn.net.2\0Vorn.net.beta\0../outside\0Vorn.net.2/..\0";
  put(backup / ".moving", std::string(journal, sizeof journal - 1));
  const auto run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ClientStarts(1).size(), 1u) << Log();
  for (const char* name : {"Vorn.net.10", "Vorn.net.2", "Vorn.net.beta"}) {
    EXPECT_TRUE(fs::is_directory(backup / name)) << name;
    EXPECT_FALSE(fs::exists(program() / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(program() / "Vorn.net.11")) << "not part of the interrupted backup";
  EXPECT_TRUE(fs::is_directory(work_.path() / "outside"));
  EXPECT_FALSE(fs::exists(backup / "outside"));
  EXPECT_FALSE(fs::exists(backup / ".moving"));
  // The recorded version is read after the backup is finished.
  EXPECT_EQ(platform::get_private_profile_string("VornNet", "Version", "", work_.path() / "pd" / "Vorn.net" / "Vornnet.db"),
            "Vorn.net.11");
}

TEST_F(LauncherProgram, ASelfUpdateRestartsThroughTheNewLauncher) {
  const fs::path marker = work_.path() / "new-launcher.txt";
  fixture_.launcher_files = {{"..\\Bin\\launcher.exe", "#!/bin/sh\necho \"$0|$*|$(pwd)\" > " + marker.string() + "\n"}};
  fixture_.launcher_server_form = true;
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  // The list is named after the installed inner version the check began from.
  const fs::path lists = work_.path() / "tree" / "xclient_unpack" / "Bin" / "LauncherCfg";
  fs::copy_file(lists / "LauncherFileList.xml", lists / "LauncherFileList_7.xml");
  const fs::path elsewhere = work_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  auto env = Env();
  const auto run = testkit::run_child({"env", "-C", elsewhere.string(), launcher().string()}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The new launcher's shell creates the marker before it writes its line.
  for (int i = 0; i < 100 && !slurp(marker).ends_with('\n'); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Started by its full path, in the program folder, with the mode bits it needs.
  EXPECT_EQ(slurp(marker), (program() / "launcher.exe.new").string() + "||" + program().string() + "\n") << Log();
  EXPECT_TRUE((fs::status(program() / "launcher.exe.new").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(ClientStarts(0, std::chrono::milliseconds(0)).empty());
}

// The migration layout: no settings.cfg, the documents in the version
// folder. The real launcher updates itself: the new launcher, written and
// started beside the old one, installs through its copy and starts the client.
TEST_F(LauncherProgram, TheMigrationLayoutsSelfUpdateStartsTheClient) {
  fs::remove(program() / "settings.cfg");
  fs::create_directories(program() / "vorn.net.1");
  fs::rename(program() / "Config", program() / "vorn.net.1" / "Config");
  fixture_.launcher_files = {{"..\\Bin\\launcher.exe", slurp(launcher())}};
  fixture_.launcher_server_form = true;
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  const fs::path lists = work_.path() / "tree" / "xclient_unpack" / "Bin" / "LauncherCfg";
  fs::copy_file(lists / "LauncherFileList.xml", lists / "LauncherFileList_7.xml");
  const auto run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto starts = ClientStarts(1, std::chrono::seconds(60));
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_EQ(starts[0]["fds"], json::array({0, 1, 2})) << "nothing inherited along the self-update chain";
  EXPECT_TRUE(fs::exists(program() / "launcher.exe.new"));
  EXPECT_FALSE(fs::exists(program() / "vorn.net.1" / "launcher.exe.new"));
  const std::string log = Log();
  EXPECT_NE(log.find("launcher.old.exe start success ."), std::string::npos) << log;
  EXPECT_NE(log.find("Update complete."), std::string::npos) << log;
}

// A check that cannot go on ends as a failed version download does: the
// client starts without the update, well within the run's limit.
TEST_F(LauncherProgram, ListsThatCannotBeUsedStartTheClientWithoutTheUpdate) {
  const fs::path served = work_.path() / "tree" / "xclient_unpack";
  const struct {
    const char* name;
    fs::path file;
    std::optional<std::string> bytes;  // none: the file is not served
    const char* logged;
  } cases[] = {
      // A newer version whose provider section cannot be read.
      {"configuration without its providers' addresses", served / "Vorn.net" / "Config" / "UpdateCfg.xml",
       "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>9</InnerVersion></Version>"
       "<InternetUpdate><Netcom/><Telecom/></InternetUpdate></Root>",
       "解析下载的NewUpdateCfg.xml错误, 不能更新"},
      {"unreadable launcher list", served / "Bin" / "LauncherCfg" / "LauncherFileList_7.xml", "<Root><File",
       "解析下载的LauncherFileList.xml错误"},
      {"no platform list", served / "Vorn.net" / "Config" / "PlatformFileList_9.xml", std::nullopt,
       "下载失败(旧配置模式，只尝试一次下载)"},
      {"platform list with a document type", served / "Vorn.net" / "Config" / "PlatformFileList_9.xml",
       "<!DOCTYPE Root [<!ENTITY e \"x\">]><Root><File FileName=\"Vorn.net\\b.txt\" MD5=\"0\" Size=\"1\"/></Root>",
       "解析下载的PlatformFileList.xml错误"},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_.path() / "tree");
    testkit::publish_update_fixture(work_.path() / "tree", fixture_);
    if (c.bytes) {
      put(c.file, *c.bytes);
    } else {
      fs::remove(c.file);
    }
    fs::remove_all(program() / "Log");
    const auto run = Run({}, std::chrono::seconds(25));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(ClientStarts(++starts, std::chrono::seconds(0)).size(), starts) << Log();
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    EXPECT_EQ(slurp(program() / "b.txt"), "old b");
  }
}

// An install that fails tells the player why, then starts what is installed.
// One box per failure, with its own code.
TEST_F(LauncherProgram, AFailedInstallShowsItsCodeThenStartsTheClient) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* logged;
    const char* box;
  } cases[] = {
      {"a folder where the installing copy must write a file",
       [&] { fs::create_directories(program() / "bin" / "a.dll" / "in the way"); }, "1549安装文件失败",
       "平台文件安装失败：系统错误（{program}），错误代码：21"},
      {"a configuration that cannot be put in place",
       [&] { ::chmod((program() / "Config" / "UpdateCfg.xml").c_str(), 0444); }, "UpdateCfg.xml 写入失败",
       "版本文件安装失败，错误码：1050！"},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program() / "bin");
    fs::remove_all(program() / "Log");
    fs::remove(boxes());
    SetLocalInnerVersion(7);
    put(program() / "b.txt", "old b");
    c.spoil();
    const auto run = Run({});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(ClientStarts(++starts).size(), starts) << Log();
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    const auto shown = ReadJsonLines(boxes());
    ASSERT_EQ(shown.size(), 1u) << Log();
    EXPECT_EQ(shown[0]["title"], platform::ansi_to_utf8("错误提示"));
    EXPECT_EQ(shown[0]["text"], BoxText(c.box));
  }
}

// A server that sends a byte every half second ends each fetch as a dead one
// does, within the slowest-transfer window (1 s here), with that step's
// failure: the version check starts the client without the update; a file
// that never arrives fails each of its passes and ends the update with error
// 3008, and the client is not started.
TEST_F(LauncherProgram, ATricklingServerEndsLikeADeadOne) {
  extra_env_["VORNW_LAUNCHER_LOW_SPEED_SECS"] = "1";
  const struct {
    const char* name;
    std::string trickled;  // the paths whose bodies trickle
    const char* logged;
    bool client_starts;
    const char* box;
  } cases[] = {
      {"the version configuration", "", "Download version file error", true, nullptr},
      {"an update file", "/Vorn.net/bin/", "更新失败(原因:文件下载失败)", false, "平台升级出现错误，错误码：3008！"},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TrickleServer server(work_.path() / "tree", work_.path() / "trickle", c.trickled);
    const std::string urls = "<Netcom><UpdateInfoURL>" + server.url() + "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" +
                             server.url() + "</UpdateInfoURL></Telecom>";
    put(program() / "Config" / "UpdateCfg.xml", "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7"
                                                "</InnerVersion></Version><InternetUpdate>" + urls +
                                                    "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
    fs::remove_all(program() / "Log");
    fs::remove(boxes());
    const auto run = Run({}, std::chrono::seconds(40));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (c.client_starts) ++starts;
    EXPECT_EQ(ClientStarts(starts, std::chrono::seconds(0)).size(), starts) << Log();
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    const auto shown = ReadJsonLines(boxes());
    ASSERT_EQ(shown.size(), c.box != nullptr ? 1u : 0u) << Log();
    if (c.box != nullptr) {
      EXPECT_EQ(shown[0]["text"], platform::ansi_to_utf8(c.box));
    }
    EXPECT_FALSE(fs::exists(program() / "bin" / "a.dll"));
  }
}

// A disk that fills during the install ends it at the first file that does
// not fit: one attempt (retries are for a file in use), one box with the
// system's code, then the client; the log goes on in the fallback folder.
TEST_F(LauncherOnItsOwnDisk, AFullDiskEndsTheInstallAtOnce) {
  // Files that pack small and unpack large.
  fixture_.platform_files = {{"Vorn.net\\b.txt", "b content"}};
  for (int i = 0; i < 60; ++i) {
    fixture_.platform_files.push_back({"Vorn.net\\d\\f" + std::to_string(i), std::string(200000, static_cast<char>('a' + i % 26))});
  }
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  // Room for the program, its installing copy, the downloads and the logs,
  // and for a few of the unpacked files.
  const std::uintmax_t room = 2 * ProgramBytes() + (2u << 20);
  if (!Mount("size=" + std::to_string(room / 1024) + "k,mode=0755")) GTEST_SKIP() << "no private mount namespace here";
  const auto run = Run({}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(ClientStarts(1, std::chrono::seconds(60)).size(), 1u) << Log();
  const std::string log = Log();
  const std::string full = "更新错误，错误代码：28";
  const auto first = log.find(full);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(full, first + 1), std::string::npos) << "one attempt, and no file after it\n" << log;
  const auto shown = ReadJsonLines(boxes());
  ASSERT_EQ(shown.size(), 1u) << log;
  EXPECT_EQ(shown[0]["text"], BoxText("平台文件安装失败：磁盘空间不足（{program}），错误代码：28"));
  EXPECT_EQ(slurp(program() / "Config" / "UpdateCfg.xml").find("<InnerVersion>9</InnerVersion>"), std::string::npos);
}

// A read-only program folder takes no update: a box with the system's code,
// the log line in the fallback folder, then the client.
TEST_F(LauncherOnItsOwnDisk, AReadOnlyProgramFolderShowsTheBoxThenStartsTheClient) {
  if (!Mount(std::nullopt)) GTEST_SKIP() << "no private mount namespace here";
  const auto run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(ClientStarts(1).size(), 1u) << Log();
  EXPECT_FALSE(fs::exists(program() / "Log"));
  EXPECT_NE(Log().find("程序目录无法写入"), std::string::npos) << Log();
  const auto shown = ReadJsonLines(boxes());
  ASSERT_EQ(shown.size(), 1u) << Log();
  // Nothing was being installed: the box says the update cannot begin.
  EXPECT_EQ(shown[0]["text"], BoxText("平台无法更新：程序目录只读（{program}），错误代码：30"));
  EXPECT_EQ(slurp(program() / "b.txt"), "old b");
}

// A disk with room for the update's files but not for the installing copy
// of the launcher: the copy's failure is told with the disk's own cause and
// code, then the client starts without the update.
TEST_F(LauncherOnItsOwnDisk, AFullDiskWhileTheInstallingCopyIsMadeShowsItsCause) {
  const std::uintmax_t launcher_bytes = fs::file_size(launcher());
  const std::uintmax_t room = ProgramBytes() + launcher_bytes / 2;
  if (!Mount("size=" + std::to_string(room / 1024) + "k,mode=0755")) GTEST_SKIP() << "no private mount namespace here";
  const auto run = Run({}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(ClientStarts(1).size(), 1u) << Log();
  EXPECT_NE(Log().find("复制launcher.old.exe失败:28"), std::string::npos) << Log();
  const auto shown = ReadJsonLines(boxes());
  ASSERT_EQ(shown.size(), 1u) << Log();
  EXPECT_EQ(shown[0]["text"], BoxText("平台文件安装失败：磁盘空间不足（{program}），错误代码：28"));
  EXPECT_FALSE(fs::exists(program() / "launcher.old.exe.tmp"));
}

// With the program folder and the program-data folder both read-only, the
// log goes on in the session's runtime folder, and the run ends as with the
// program folder alone read-only.
TEST_F(LauncherOnItsOwnDisk, WithBothLogFoldersReadOnlyTheLogGoesToTheRuntimeFolder) {
  if (!Mount(std::nullopt)) GTEST_SKIP() << "no private mount namespace here";
  const fs::path data = work_.path() / "pd";
  ASSERT_EQ(::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const auto run = Run({});
  ::umount2(data.c_str(), MNT_DETACH);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(ClientStarts(1).size(), 1u);
  EXPECT_FALSE(fs::exists(program() / "Log"));
  EXPECT_FALSE(fs::exists(data / "Vorn.net" / "Log"));
  std::string log;
  std::error_code error;
  for (fs::directory_iterator it(work_.path() / "rt" / "vornw" / "launcher" / "Log", error), end; !error && it != end;
       it.increment(error)) {
    log += slurp(it->path());
  }
  EXPECT_NE(log.find("程序目录无法写入"), std::string::npos) << log;
}

// Telemetry to a service that takes connections and never answers.
void UseDeadTelemetry(const testkit::BlackHole& hole, std::map<std::string, std::optional<std::string>>& env) {
  env["VORNW_STATPOST_PRODUCTION_URL"] = "http://127.0.0.1:" + std::to_string(hole.port()) + "/telemetry/";
  env["VORNW_STATPOST_TIMEOUT_MS"] = "1000";
}

// The failed-event store's entries by event name ("lanucher:" left off).
std::map<std::string, int> KeptEvents(const fs::path& store_file) {
  std::map<std::string, int> kept;
  const json store =
      json::parse(platform::get_private_profile_value("FENWICKDATA", "DATA", store_file), nullptr, false);
  if (!store.is_object()) return kept;
  for (const auto& [id, entry] : store.items()) {
    const std::string name = entry.value("event_name", "");
    ++kept[name.starts_with("lanucher:") ? name.substr(9) : name];
  }
  return kept;
}

// A telemetry service that takes connections and never answers is asked
// once a run; the events of the run are kept in the failed-event store.
TEST_F(LauncherProgram, ADeadTelemetryServiceIsAskedOnceAndTheEventsAreKept) {
  SetLocalInnerVersion(9);
  testkit::BlackHole hole;
  ASSERT_TRUE(hole.bound());
  UseDeadTelemetry(hole, extra_env_);
  const auto run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ClientStarts(1).size(), 1u);
  EXPECT_EQ(hole.connections(), 1) << "one initialisation, none per event";
  // The store is UTF-16 text: its ASCII bytes tell the entries.
  std::string store = slurp(work_.path() / "pd" / "fwreport" / "data.db");
  std::erase(store, '\0');
  std::size_t kept = 0;
  for (std::size_t at = store.find("reportdata"); at != std::string::npos; at = store.find("reportdata", at + 1)) ++kept;
  EXPECT_GE(kept, 3u) << store;
  EXPECT_NE(store.find("ePointLaucherCheckUpdate"), std::string::npos) << store;
}

// In an update through the installing copy the copy does not ask a service
// that did not answer the first launcher again, and keeps what that launcher
// kept: the events of both processes are in the store.
TEST_F(LauncherProgram, TheInstallingCopyKnowsTheDeadServiceAndKeepsTheRunsEvents) {
  testkit::BlackHole hole;
  ASSERT_TRUE(hole.bound());
  UseDeadTelemetry(hole, extra_env_);
  const auto run = Run({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(ClientStarts(1).size(), 1u) << Log();
  EXPECT_NE(Log().find("热更启动"), std::string::npos) << "the installing copy ran";
  // The copy keeps its last events as it ends, after the client's start.
  const fs::path store = work_.path() / "pd" / "fwreport" / "data.db";
  std::map<std::string, int> kept;
  for (int i = 0; i < 300 && (kept = KeptEvents(store))["ePointLauncherRun1"] < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(kept["ePointLauncherRun1"], 2) << "one from each process";
  EXPECT_GE(kept["ePointLaucherCheckUpdate2"], 1) << "the first launcher's events stay";
  EXPECT_GE(kept["ePointLaucherStartDownload30"], 1);
  EXPECT_EQ(hole.connections(), 1) << "the copy does not ask again";
}

TEST_F(LauncherProgram, WithoutAdministratorRightsTheBoxComesLast) {
  // Folders the unprivileged run can read, and write where it must.
  for (const fs::path& folder : {work_.path(), program()}) fs::permissions(folder, fs::perms(0755));
  const fs::path shared = work_.path() / "shared";
  for (const fs::path& folder : {shared, shared / "pd" / "fwreport", shared / "rt"}) {
    fs::create_directories(folder);
  }
  put(shared / "pd" / "fwreport" / "data.db", "old events");
  testing::run({"chmod", "-R", "0777", shared.string()});
  auto env = Env();
  env["ProgramData"] = (shared / "pd").string();
  env["XDG_RUNTIME_DIR"] = (shared / "rt").string();
  env["VORNW_TEST_MESSAGE_BOX_LOG"] = (shared / "boxes.jsonl").string();
  const auto run = testkit::run_child(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", launcher().string()}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto shown = ReadJsonLines(shared / "boxes.jsonl");
  ASSERT_EQ(shown.size(), 1u) << run.err;
  EXPECT_EQ(shown[0]["title"], platform::ansi_to_utf8("请以管理员身份运行"));
  EXPECT_EQ(shown[0]["text"], platform::ansi_to_utf8("鼠标右键程序选择“以管理员身份运行”"));
  EXPECT_FALSE(fs::exists(shared / "pd" / "fwreport" / "data.db")) << "the failed-event store goes first";
  // The launcher lock was taken under the unprivileged user's runtime folder.
  EXPECT_TRUE(fs::exists(shared / "rt" / "vornw")) << run.err;
  EXPECT_TRUE(ClientStarts(0, std::chrono::milliseconds(0)).empty());
}

TEST_F(LauncherProgram, ASecondLauncherStartsTheClientItself) {
  SetLocalInnerVersion(9);
  ::setenv("XDG_RUNTIME_DIR", (work_.path() / "rt").c_str(), 1);
  auto held = platform::NamedSemaphore::create_or_open("Vorn.Platform.Launcher");
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->wait(std::chrono::milliseconds(0)), platform::NamedSemaphore::Wait::acquired);
  const auto start = std::chrono::steady_clock::now();
  Run({"--kestrel", "abc"});
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"].back(), "abc");
  EXPECT_GE(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(Log().find("Start update check"), std::string::npos) << "no update run";
}

TEST_F(LauncherProgram, ARunningClientGetsTheActivationTwice) {
  extra_env_["VORNW_CLIENT_HOLD_LOCK"] = "1";
  extra_env_["VORNW_CLIENT_WINDOW"] = "1";
  extra_env_["VORNW_CLIENT_LINGER_MS"] = "5000";
  auto env = Env();
  std::vector<std::string> argv = {(program() / "Vorn.net.exe").string()};
  std::thread client([&] { testkit::run_child(argv, env, std::chrono::seconds(20)); });
  ASSERT_EQ(ClientStarts(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  extra_env_.clear();
  Run({});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int activations = 0;
  for (const auto& line : ReadJsonLines(client_journal())) activations += line["message"] == 9038;
  EXPECT_EQ(activations, 2);
  EXPECT_EQ(ClientStarts(1, std::chrono::milliseconds(0)).size(), 1u) << "no second client";
  EXPECT_EQ(Log().find("Start update check"), std::string::npos);
  client.join();
}

// Another program finds the dialog under its title while it downloads and
// sends it file records (whole, short and empty) and one of the flow's
// messages; each has the effect of the dialog's table.
TEST_F(LauncherProgram, AnotherProgramsMessagesAndRecordsReachTheDialog) {
  struct Case {
    const char* name;
    unsigned message;
    const char* logged;  // a line the message logs, or null
    bool ends;           // the dialog ends on it (else the test closes it with 2060)
    std::size_t client_starts;
  };
  const Case cases[] = {
      {"2046: the launcher list comparison", 2046, "下载LauncherFileList.xml失败", false, 0},
      {"2060 ends the dialog", 2060, nullptr, true, 0},
      {"4031 ends the dialog", 4031, nullptr, true, 0},
      {"2028: the client starts and the dialog closes", 2028, "UPDATE_COMPLETE", true, 1},
  };
  SlowDownload(1500, 4);
  ::setenv("XDG_RUNTIME_DIR", (work_.path() / "rt").c_str(), 1);
  const std::string title = platform::ansi_to_utf8("沃恩拉力网升级");
  // A record as the download step lays it out: the name, then the numbers.
  const auto record = [](const std::string& name, std::uint32_t speed, std::uint32_t size) {
    std::vector<std::uint8_t> bytes(280, 0);
    std::copy(name.begin(), name.end(), bytes.begin());
    for (int i = 0; i < 4; ++i) {
      bytes[272 + i] = static_cast<std::uint8_t>(speed >> (8 * i));
      bytes[276 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return bytes;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program() / "Log");
    fs::remove(client_journal());
    testkit::ChildRun run;
    std::thread launcher([&] { run = Run({}); });
    for (int i = 0; i < 400 && Log().find("DOWNLOADING_FIELS") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto dialog = platform::find_window(std::nullopt, title);
    if (!dialog) launcher.join();
    ASSERT_TRUE(dialog) << Log();
    const std::chrono::milliseconds limit(5000);
    const auto whole = record("remote.dll", 1, 0);
    ASSERT_TRUE(platform::send_copy_data(*dialog, 0, 4034, std::span<const std::uint8_t>(whole), limit));
    const std::vector<std::uint8_t> short_name = {'a', 'b'};
    ASSERT_TRUE(platform::send_copy_data(*dialog, 0, 4033, std::span<const std::uint8_t>(short_name), limit));
    ASSERT_TRUE(platform::send_copy_data(*dialog, 0, 4033, std::nullopt, limit, 280));
    const auto big = record("", 1, 0x7FFFFFFF);
    ASSERT_TRUE(platform::send_copy_data(*dialog, 0, 4027, std::span<const std::uint8_t>(big), limit));
    ASSERT_TRUE(platform::send_message(*dialog, c.message, 0, 0, limit));
    if (!c.ends) (void)platform::send_message(*dialog, 2060, 0, 0, limit);
    launcher.join();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string log = Log();
    EXPECT_NE(log.find("MD5码检验成功:remote.dll"), std::string::npos) << log;
    EXPECT_NE(log.find("MD5码检验失败:ab"), std::string::npos) << log;
    EXPECT_NE(log.find("进度条进度:2048."), std::string::npos) << log;
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(ClientStarts(c.client_starts, std::chrono::seconds(c.client_starts > 0 ? 10 : 0)).size(),
              c.client_starts);
    EXPECT_EQ(slurp(program() / "b.txt"), "old b") << "nothing was installed";
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Message 2046 from another program compares the launcher list again and
// starts the next steps of the flow while the file download still runs: the
// platform list's fetch that follows waits for the running download instead
// of driving the one downloader from a second thread at the same time.
TEST_F(LauncherProgram, AListFetchStartedByAnotherProgramWaitsForTheRunningDownload) {
  const fs::path gate = work_.path() / "let-go";
  SlowDownload(20000, 0, gate);
  ::setenv("XDG_RUNTIME_DIR", (work_.path() / "rt").c_str(), 1);
  testkit::ChildRun run;
  std::thread launcher([&] { run = Run({}); });
  for (int i = 0; i < 400 && Log().find("DOWNLOADING_FIELS") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto dialog = platform::find_window(std::nullopt, platform::ansi_to_utf8("沃恩拉力网升级"));
  const std::chrono::milliseconds limit(5000);
  if (!dialog || !platform::send_message(*dialog, 2046, 0, 0, limit)) {
    put(gate, "");
    launcher.join();
    ::unsetenv("XDG_RUNTIME_DIR");
    FAIL() << "the dialog took no message\n" << Log();
  }
  // The list, fetched once already, must not be asked for again while the
  // held download runs. That download gives up on its answer after 2 s and
  // logs its end before the next fetch may begin, so a second request is
  // only a fault when the log, read after the requests, shows no such end.
  const auto held_download_ended = [&] {
    const std::string log = Log();
    const auto asked = log.find("下载LauncherFileList.xml失败");
    return asked != std::string::npos && log.find("DOWNLOADED_ERROR", asked) != std::string::npos;
  };
  const auto list_requests = [&] {
    int count = 0;
    for (const auto& entry : double_->journal("update")) {
      count += entry["target"].get<std::string>().find("PlatformFileList_9.xml") != std::string::npos;
    }
    return count;
  };
  int requests = 1;
  for (int i = 0; i < 20 && requests == 1; ++i) {
    requests = list_requests();
    if (held_download_ended()) break;
    EXPECT_EQ(requests, 1) << "a second fetch ran beside the held download\n" << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  put(gate, "");
  (void)platform::send_message(*dialog, 2060, 0, 0, limit);
  launcher.join();
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ClientStarts(0, std::chrono::milliseconds(0)).size(), 0u);
  EXPECT_EQ(slurp(program() / "b.txt"), "old b") << "nothing was installed";
}

}  // namespace
}  // namespace vornw::launcher
