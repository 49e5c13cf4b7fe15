/*
 * Drives the restore of the old client from end to end, after checking its pure helpers (address
 * check, header reading, command-line splitting, progress record) with tables of cases. The
 * fixture signs two installers once for the whole suite; a test then scripts the client doubles
 * with scenario(), starts an HTTPS service with serve(), which also rewrites the restore settings,
 * and runs the thread body with run_restore(). Results are read from the reported events, the log
 * records, the doubles' journals, the exit codes and the files left in the program folder. serve()
 * has to come before run_restore(), because the addresses contain the port of the running service.
 */
#include "shell/legacy_launcher/legacy_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/test_support.h"
#include "shell/signature_probe/signature_check.h"
#include "testkit/support/legacy_launcher/switch_back_test_support.h"
#include "testkit/services/harness.h"
#include "testkit/signing/signed_fixtures.h"

namespace vornw::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(RestoreInstallerUrl, OnlyAbsoluteHttpsAddressesWithAHost) {
  const char* invalid = "restoreInstallerUrl 不是有效下载地址。";
  const char* not_https = "restoreInstallerUrl 必须是 HTTPS 下载地址。";
  struct Case {
    const char* text;
    const char* error;  // none: accepted unchanged
  };
  const Case cases[] = {
      {"https://res.example/legacy/Setup.exe", nullptr},
      {"https://127.0.0.1:8443/a%20b/Setup.exe?x=1", nullptr},
      {"http://res.example/Setup.exe", not_https},
      {"ftp://res.example/Setup.exe", not_https},
      {"file:///tmp/Setup.exe", not_https},
      {"res.example/Setup.exe", invalid},
      {"", invalid},
      {"https://exa mple/Setup.exe", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = validate_restore_installer_url(c.text);
    if (!c.error) {
      ASSERT_TRUE(url) << url.error();
      // The accepted text comes back unchanged; "a%20b" is not decoded and the query stays.
      EXPECT_EQ(*url, c.text);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
    }
  }
}

// With redirects the header output holds the headers of several responses, so the last length is
// the one of the file itself: 5 from the 302, then 99 from the 200. An unreadable value does not
// erase an earlier one, so 8 survives "nine". 18446744073709551616 is one more than 64 bits can
// hold and reads as nothing, whereas 0 is a real value and differs from none.
TEST(RestoreSizeProbe, LastReadableContentLengthWins) {
  struct Case {
    const char* headers;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
      {"HTTP/1.1 302 Found\r\ncontent-length: 5\r\n\r\nHTTP/1.1 200 OK\r\nCONTENT-LENGTH: 99\r\n\r\n", 99},
      {"HTTP/1.1 200 OK\r\n  Content-Length  :  +7  \r\n", 7},
      {"Content-Length: 8\nContent-Length: nine\n", 8},
      {"Content-Length: 18446744073709551616\n", std::nullopt},
      {"Content-Length: -1\nContent-Length: ++2\nContent-Length:\n", std::nullopt},
      {"Content-Length: 0\r\n", 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(content_length_of(c.headers), c.size);
  }
}

// Backslashes count only before a quote: a\\b keeps both, "c\\" gives one backslash and a closing
// quote, and d\\\"e gives one backslash and a literal quote. A doubled quote inside a quoted part
// is one literal quote, and "" alone is an empty argument. The last case shows a quote within the
// /DIR value ending it early, so that the rest becomes separate arguments.
TEST(InstallerCommandLine, SplitByTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"("C:\Vorn net\Setup.exe"  /verysilent /suppressmsgboxes /DIR="C:\Vorn net")",
       {R"(C:\Vorn net\Setup.exe)", "/verysilent", "/suppressmsgboxes", R"(/DIR=C:\Vorn net)"}},
      {R"(setup.exe a\\b "c d" e"f g"h)", {"setup.exe", R"(a\\b)", "c d", "ef gh"}},
      {R"(p "a\"b" "c\\" d\\\"e)", {"p", R"(a"b)", R"(c\)", R"(d\"e)"}},
      {R"(p "a""b" "")", {"p", R"(a"b)", ""}},
      {"p\ta  ", {"p", "a"}},
      {R"(p /DIR="/srv/a" /evil "b")", {"p", "/DIR=/srv/a", "/evil", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_windows_command_line(c.line), c.args);
  }
}

// The JSON is compared as text, so the order of the members is part of the check. Absent byte
// counts are written as null and not left out, and NaN, which JSON cannot express, becomes null
// too.
TEST(RestoreProgressRecord, FieldsInOrderAndNoNonFiniteRate) {
  LegacyRestoreProgress p{"downloading", "m", 3.4, 10, std::nullopt, "/p/l", "/p/i"};
  EXPECT_EQ(write_json(p), R"({"status":"downloading","message":"m","progress_rate":3.4,"downloaded_bytes":10,)"
                           R"("total_bytes":null,"launcher_path":"/p/l","installer_path":"/p/i"})");
  p.progress_rate = std::numeric_limits<double>::quiet_NaN();
  p.downloaded_bytes.reset();
  EXPECT_EQ(write_json(p), R"({"status":"downloading","message":"m","progress_rate":null,"downloaded_bytes":null,)"
                           R"("total_bytes":null,"launcher_path":"/p/l","installer_path":"/p/i"})");
}

// The restore against the services double over HTTPS, real curl, the signature
// probe and the installer double signed by the test PKI.
class Restore : public testing::LegacyClientWorld {
 protected:
  // Runs once for the suite, so the keys and signatures are shared by its tests. Both installers
  // are the same double and differ only in the signer, which leaves the publisher as the one
  // reason to refuse the second.
  static void SetUpTestSuite() {
    fixtures_ = new vornw::testing::TempDir("vornw-restore-fixtures-");
    pki_ = new testkit::TestPki(testkit::make_test_pki(fixtures_->path() / "pki"));
    testkit::sign_elf(VORNW_LEGACY_CLIENT_DOUBLE, good_installer(), pki_->publisher);
    testkit::sign_elf(VORNW_LEGACY_CLIENT_DOUBLE, other_installer(), pki_->other_company);
  }
  // Reverse order of creation: the PKI was made inside the fixtures folder.
  static void TearDownTestSuite() {
    delete pki_;
    delete fixtures_;
  }
  static fs::path good_installer() { return fixtures_->path() / "good-setup"; }
  static fs::path other_installer() { return fixtures_->path() / "other-setup"; }

  // The base class goes first, then its probe settings are replaced, so that the probe checks
  // signatures against the root of the test PKI.
  void SetUp() override {
    LegacyClientWorld::SetUp();
    *probe_settings_ = {VORNW_SIGNATURE_PROBE_EXE, pki_->root, 20s};
  }
  // serve() sets CURL_CA_BUNDLE for the whole process; left in place it would reach the curl runs
  // of later tests.
  void TearDown() override {
    LegacyClientWorld::TearDown();
    ::unsetenv("CURL_CA_BUNDLE");
  }

  // Starts the double with the section "legacy_restore" and points the restore at it.
  void serve(json section) {
    // Only a default: a section that names its own installer, as the wrong-publisher case does,
    // keeps it.
    if (!section.contains("installer_file")) section["installer_file"] = good_installer().string();
    // The previous double is gone before its successor starts, and the counter gives each one a
    // folder of its own (services1, services2), so a second serve() in one test begins with a new
    // journal.
    services_.reset();
    services_ = std::make_unique<testkit::ServicesDouble>(box_.root() / ("services" + std::to_string(++doubles_)),
                                                          json{{"legacy_restore", section}});
    ::setenv("CURL_CA_BUNDLE", services_->ca_file().c_str(), 1);
    // A reference into the shared settings: the next line resets the restore section to its
    // defaults, so a change made before serve() is lost. The values after it replace the addresses
    // and shorten the waits.
    LegacyRestoreSettings& s = settings_->restore;
    s = LegacyRestoreSettings{};
    s.config_url = services_->https_url("/legacy_restore/config/login-backgrounds.json");
    s.builtin_installer_url = installer_url("builtin.exe");
    s.ca_file = services_->ca_file().string();
    s.config_total_timeout = 2s;
    // Without retries a failed download ends the restore after one attempt.
    s.download_retries = 0;
    s.download_poll = 100ms;
    s.install_poll = 100ms;
  }
  std::string installer_url(const std::string& name) const {
    return services_->https_url("/legacy_restore/installer/" + name);
  }
  fs::path launcher() const { return program() / "Vorn.net Launcher.exe"; }
  fs::path installer() const { return program() / "VornNetSetup.exe"; }

  // Runs the restore thread as the switch starts it and waits for its end.
  void run_restore() {
    // The thread body only clears this flag, so it is raised here as the caller would do;
    // otherwise the check after the run would pass without proving anything.
    legacy_restore_running().store(true);
    restore_thread(program(), launcher(), installer());
    EXPECT_FALSE(legacy_restore_running().load());
  }
  // The configuration requests stand in the same journal and are filtered out by path. What
  // remains is "METHOD path" in the order of the journal.
  std::vector<std::string> installer_requests() const {
    std::vector<std::string> paths;
    for (const auto& line : services_->journal("legacy_restore"))
      if (line["path"].get<std::string>().starts_with("/legacy_restore/installer/"))
        paths.push_back(line["method"].get<std::string>() + " " + line["path"].get<std::string>());
    return paths;
  }
  // The message of the last event if that is "failed", else an empty string. Empty also covers a
  // run without events, so a test of success needs further evidence, such as the installer's
  // journal.
  std::string failure() {
    auto seen = events();
    if (seen.empty() || seen.back().status != "failed") return {};
    return seen.back().message;
  }

  // Static because SetUpTestSuite fills them before the first fixture object exists; each test
  // gets a new object but the same PKI and installers.
  static vornw::testing::TempDir* fixtures_;
  static testkit::TestPki* pki_;
  // Null until serve() is called; the address helpers and installer_requests() dereference it.
  std::unique_ptr<testkit::ServicesDouble> services_;
  int doubles_ = 0;
};

vornw::testing::TempDir* Restore::fixtures_ = nullptr;
testkit::TestPki* Restore::pki_ = nullptr;

TEST_F(Restore, InstallsKeepsTheChannelFilesAndStartsTheLauncher) {
  // The CRLF line ends matter: the file is compared byte for byte after the restore, so a rewrite
  // with other line ends would show.
  box_.write("program/source.cfg", "[Source]\r\nInnerSource=77\r\n");
  box_.write("program/linknode.cfg", "[WebUrl]\r\nMainexe=VornW.exe\r\ndebuggerlog=1\r\n");
  // The installer double overwrites both channel files with other content. Without that, finding
  // the old values afterwards would not prove that they were put back.
  scenario({{"installer",
             {{"install", {"Vorn.net Launcher.exe", "Vorn.net.exe"}},
              {"overwrite", {{"source.cfg", "[Source]\nInnerSource=1\n"}, {"linknode.cfg", "[WebUrl]\n"}}}}}});
  serve({});
  // The configuration names the double's own port.
  services_->set_scenario({{"legacy_restore",
                            {{"installer_file", good_installer().string()},
                             {"config", {{"backgroundUrl", "/bg.png"},
                                         {"restoreInstallerUrl", "  " + installer_url("from-config.exe") + " "}}}}}});
  run_restore();
  ASSERT_EQ(failure(), "");

  // HEAD is the size probe and GET the download. The name from-config.exe shows that the
  // configured address won over builtin.exe and that the blanks around it were trimmed.
  EXPECT_EQ(installer_requests(), (std::vector<std::string>{"HEAD /legacy_restore/installer/from-config.exe",
                                                            "GET /legacy_restore/installer/from-config.exe"}));
  const auto installed = journal("installer");
  ASSERT_EQ(installed.size(), 1u);
  // The folder must arrive as one argument, without the quotes that the command line may need
  // around it.
  EXPECT_EQ(installed[0]["argv"], (json{installer().string(), "/verysilent", "/suppressmsgboxes",
                                        "/DIR=" + program().string()}));
  EXPECT_EQ(installed[0]["cwd"], program().string());
  EXPECT_EQ(testing::Sandbox::read(program() / "source.cfg"), "[Source]\r\nInnerSource=77\r\n");
  // Two steps are visible here: the saved file comes back over the installer's bare "[WebUrl]",
  // which returns debuggerlog=1, and then the switch changes Mainexe from VornW.exe to
  // Vorn.net.exe.
  EXPECT_EQ(read_linknode_value(program() / "linknode.cfg", "Mainexe"), "Vorn.net.exe");
  EXPECT_EQ(read_linknode_value(program() / "linknode.cfg", "debuggerlog"), "1");
  // The launcher is a separate process, so its journal entry can appear after the restore thread
  // has ended.
  ASSERT_TRUE(wait_for_journal("launcher"));
  EXPECT_EQ(journal("launcher")[0]["cwd"], program().string());
  ASSERT_TRUE(wait_exit_called());
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  // The download is written under this temporary name; after a finished restore it must be gone.
  EXPECT_FALSE(fs::exists(program() / "VornNetSetup.exe.downloading"));

  const auto seen = events();
  // The opening report and the four milestones listed below make five; reports of the running
  // download come on top, and their number depends on timing.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front().status, "downloading");
  EXPECT_EQ(seen.front().progress_rate, 0);
  EXPECT_EQ(seen.front().downloaded_bytes, std::nullopt);
  const auto size = fs::file_size(good_installer());
  std::vector<std::string> milestones;
  for (const auto& e : seen) {
    EXPECT_EQ(e.launcher_path, launcher().string());
    EXPECT_EQ(e.installer_path, installer().string());
    // A progress report of the running download may itself reach 86 %; the
    // milestones are the reports with their own texts.
    if (e.status == "downloading" && e.message == "旧版拉力网恢复正在进行中，请稍候。") continue;
    if (e.progress_rate == 86) {
      EXPECT_EQ(e.message, "旧版拉力网安装包下载完成，准备安装...");
      EXPECT_EQ(e.downloaded_bytes, size);
      EXPECT_EQ(e.total_bytes, size);
    }
    // 86, 88 and from 98 on are the fixed steps of the restore. The reports of the running
    // download were skipped above by their text, so one that happens to reach 86 cannot add an
    // extra entry.
    if (e.progress_rate == 86 || e.progress_rate == 88 || e.progress_rate >= 98) milestones.push_back(e.status + " " + e.message);
  }
  EXPECT_EQ(milestones, (std::vector<std::string>{"downloading 旧版拉力网安装包下载完成，准备安装...",
                                                  "installing 旧版拉力网安装包已下载，正在安装到本目录...",
                                                  "installing 旧版拉力网安装完成，正在启动...",
                                                  "success 旧版拉力网已恢复并启动。"}));
  EXPECT_TRUE(has_record("已从外网配置读取旧版恢复安装地址。"));
  EXPECT_TRUE(has_record("未发现旧版拉力网，开始下载恢复安装包。"));
  EXPECT_TRUE(has_record("旧版拉力网已恢复并启动。"));
}

// Each failure must show up twice, as the last event and as a log record with the same text, and
// must leave the shell running: no exit code is recorded.
TEST_F(Restore, FailuresEndTheRestoreAndClearTheFlag) {
  struct Case {
    const char* name;
    json section;
    json installer;
    std::function<std::string(const fs::path& program)> error;
    // A failure up to the publisher check leaves no file at the installer path; a failure after
    // the installer has run leaves it there.
    bool installer_kept;
  };
  const Case cases[] = {
      {"HTTP error",
       {{"faults", {{{"path", "installer"}, {"do", "raw"}, {"status", 404}, {"body", "gone"}}}}},
       {},
       [](const fs::path&) { return std::string("旧版恢复安装包下载失败，curl 退出码 22"); },
       false},
      {"wrong publisher",
       {{"installer_file", other_installer().string()}},
       {},
       [](const fs::path& program) {
         // The signature comes from the test PKI like the good one, so the refusal rests on the
         // signer's name, and the message gives both the found and the expected publisher.
         return "旧版恢复安装包签名校验未通过 " + (program / "VornNetSetup.exe").string() +
                "：签名者 CN=Other Client, O=Other Games Ltd., C=CN 不是 上海沃恩网络科技有限公司";
       },
       false},
      {"installer fails and source.cfg stays read-only",
       {},
       {{"exit", 1}, {"readonly", {"source.cfg"}}},
       [](const fs::path& program) {
         // The channel files are put back even when the installer fails, and neither error hides
         // the other: the one from putting back comes first, then the exit code, joined by "；".
         return "恢复渠道配置失败 " + (program / "source.cfg").string() +
                ": Permission denied；旧版恢复安装器静默安装失败，退出码 1";
       },
       true},
      {"an exe missing afterwards",
       {},
       {{"install", {"Vorn.net Launcher.exe"}}},
       [](const fs::path&) {
         // Only the launcher is installed here. The message names both programs whichever one is
         // missing.
         return std::string("旧版安装器执行完成，但本目录缺少 Vorn.net Launcher.exe 或 Vorn.net.exe，已取消切换。");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An installer or program left by the previous case would falsify the checks for kept and
    // missing files, so each case starts with an empty folder.
    fs::remove_all(program());
    fs::create_directories(program());
    box_.write("program/source.cfg", "[Source]\nInnerSource=5\n");
    // failure() looks at the last event, which must not come from the case before.
    clear_events();
    scenario({{"installer", c.installer}});
    serve(c.section);
    run_restore();
    EXPECT_EQ(failure(), c.error(program()));
    EXPECT_FALSE(fs::exists(program() / "VornNetSetup.exe.downloading"));
    EXPECT_EQ(fs::exists(installer()), c.installer_kept);
    EXPECT_TRUE(has_record(c.error(program())));
    EXPECT_TRUE(exit_codes().empty());
    ::chmod((program() / "source.cfg").c_str(), 0644);
  }
}

// The probe wraps the real one and is given the installer path in order to swap the file there.
// The rule under test is that the bytes which were checked are the bytes which run, so the swapped
// file must leave no marker.
TEST_F(Restore, TheInstallerThatRunsIsTheOneVerified) {
  scenario({{"installer", {{"install", {"Vorn.net Launcher.exe", "Vorn.net.exe"}}}}});
  serve({});
  *probe_settings_ = {testkit::write_swapping_probe(box_.root(), VORNW_SIGNATURE_PROBE_EXE, installer()), pki_->root, 20s};
  run_restore();
  EXPECT_EQ(failure(), "");
  EXPECT_FALSE(fs::exists(testkit::swapped_ran_marker(box_.root())));
  ASSERT_EQ(journal("installer").size(), 1u);
  // Although a verified copy exists in a folder of its own, the installer still sees the usual
  // path as its first argument.
  EXPECT_EQ(journal("installer")[0]["argv"][0], installer().string());
  // Nobody but root enters the folder of the verified copy.
  struct stat st {};
  ASSERT_EQ(::stat((program() / "cache" / "legacy-restore").c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits, which must be exactly
  // read, write and enter for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Holds the installer in the middle of its work to capture the state on disk, then replays that
// state as the remains of a killed restore, once for each place that has to repair it.
TEST_F(Restore, TheChannelFilesAreBackedUpOnDiskWhileTheInstallerRuns) {
  const std::string source = "[Source]\r\nInnerSource=77\r\n";
  const std::string linknode = "[WebUrl]\r\nMainexe=VornW.exe\r\n";
  const fs::path release = box_.root() / "release";
  box_.write("program/source.cfg", source);
  box_.write("program/linknode.cfg", linknode);
  scenario({{"installer",
             {{"install", {"Vorn.net Launcher.exe", "Vorn.net.exe"}},
              {"overwrite", {{"source.cfg", "[Source]\nInnerSource=1\n"}, {"linknode.cfg", "[WebUrl]\n"}}},
              {"release_file", release.string()}}}});
  serve({});
  // run_restore() blocks until the restore ends, and the installer waits for the release file, so
  // the restore needs its own thread while this one looks at the disk.
  std::thread restore([&] { run_restore(); });
  ASSERT_TRUE(wait_for_journal("installer", "holding"));
  // The moment a killed shell would leave behind: the installer has written
  // its channel files, the originals are only in the backup.
  const fs::path backup = channel_backup_path(program());
  ASSERT_TRUE(fs::exists(backup));
  // Kept in memory because the finished restore removes the backup; the cases below write it back.
  const std::string left_backup = testing::Sandbox::read(backup);
  const std::string installer_source = testing::Sandbox::read(program() / "source.cfg");
  // Creating the file is the signal that lets the installer go on.
  vornw::testing::put(release, "");
  restore.join();
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(testing::Sandbox::read(program() / "source.cfg"), source);
  EXPECT_EQ(read_linknode_value(program() / "linknode.cfg", "Mainexe"), "Vorn.net.exe");  // then the switch's own
  EXPECT_FALSE(fs::exists(backup));

  struct Case {
    const char* name;
    std::function<Status()> start;  // what finds the backup
  };
  const Case cases[] = {
      {"the shell's start", [&] { return put_back_left_channel_files(program()); }},
      {"the next restore, whose download then fails",
       [&] {
         // The download fails with 404, so no installer runs and the files can only have come back
         // through the repair at the beginning of the restore.
         scenario({{"installer", json::object()}});
         serve({{"faults", {{{"path", "installer"}, {"do", "raw"}, {"status", 404}, {"body", "gone"}}}}});
         run_restore();
         EXPECT_EQ(failure(), "旧版恢复安装包下载失败，curl 退出码 22");
         return Status{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds what the kill would leave: channel files with the installer's content and the
    // backup holding the originals.
    vornw::testing::put(program() / "source.cfg", installer_source);
    vornw::testing::put(program() / "linknode.cfg", "[WebUrl]\n");
    vornw::testing::put(backup, left_backup);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(testing::Sandbox::read(program() / "source.cfg"), source);
    // Here linknode.cfg returns unchanged, with Mainexe=VornW.exe, since no switch to the old
    // client follows the repair.
    EXPECT_EQ(testing::Sandbox::read(program() / "linknode.cfg"), linknode);
    EXPECT_FALSE(fs::exists(backup));
  }
  EXPECT_TRUE(put_back_left_channel_files(program()));  // nothing left: nothing done

  // A backup that cannot be put back stays for the next start.
  vornw::testing::put(backup, left_backup);
  ::chmod((program() / "source.cfg").c_str(), 0444);
  // source.cfg is read-only at this point. The backup may be removed only once the files are back,
  // as it is then the only copy of the originals.
  const Status refused = put_back_left_channel_files(program());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "恢复渠道配置失败 " + (program() / "source.cfg").string() + ": Permission denied");
  EXPECT_TRUE(fs::exists(backup));
  ::chmod((program() / "source.cfg").c_str(), 0644);
}

TEST_F(Restore, FolderTheInstallerCommandLineCannotCarryIsRefused) {
  // Split by the command-line rules, this folder would give the installer two more arguments.
  const fs::path folder = box_.root() / "a\" /evil \"b";
  scenario({{"installer", {{"install", {"Vorn.net Launcher.exe", "Vorn.net.exe"}}}}});
  serve({});
  // run_restore() always uses program(), so the flag and the thread call are repeated here with
  // the unusual folder.
  legacy_restore_running().store(true);
  restore_thread(folder, folder / "Vorn.net Launcher.exe", folder / "VornNetSetup.exe");
  EXPECT_FALSE(legacy_restore_running().load());
  EXPECT_EQ(failure(), "旧版恢复安装目录无法作为安装器参数传递：" + folder.string());
  EXPECT_TRUE(journal("installer").empty());
}

// Whatever is wrong with the configuration, the result is still an address, and a single warning
// record tells why the built-in one was taken.
TEST_F(Restore, ConfigurationProblemsFallBackToTheBuiltInAddress) {
  // Started once; the cases only change its scenario, so the port and with it the built-in address
  // stay the same.
  serve({});
  const std::string builtin = installer_url("builtin.exe");
  struct Case {
    const char* name;
    json section;
    std::string error;  // the warning's detail; empty: the configured address is used
  };
  // In "stalled" the answer takes 4000 ms against the 2 s limit set by serve(), so curl gives up
  // although the configured address would be acceptable.
  const Case cases[] = {
      {"not found", {}, "拉取恢复配置失败: HTTP 404 Not Found"},
      {"no member", {{"config", {{"backgroundUrl", "/bg.png"}}}}, "共享配置中缺少 restoreInstallerUrl 字段。"},
      {"null member", {{"config", {{"restoreInstallerUrl", nullptr}}}}, "共享配置中缺少 restoreInstallerUrl 字段。"},
      {"plain http", {{"config", {{"restoreInstallerUrl", "http://127.0.0.1/x.exe"}}}},
       "restoreInstallerUrl 必须是 HTTPS 下载地址。"},
      {"not json", {{"config", "<html>"}}, "解析恢复配置失败: "},
      {"stalled",
       {{"config", {{"restoreInstallerUrl", "https://127.0.0.1/x.exe"}}},
        {"faults", {{{"path", "config"}, {"delay_ms", 4000}}}}},
       "拉取恢复配置失败: Timeout was reached"},
      {"blanks around", {{"config", {{"restoreInstallerUrl", " \t https://127.0.0.1/x.exe \n"}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box_.root() / "log");
    fs::create_directories(box_.root() / "log");
    // A new folder and a reset writer for each case, since exactly one record is expected below.
    reset_log_writer_for_testing();
    services_->set_scenario({{"legacy_restore", c.section}});
    auto url = restore_installer_url(settings_->restore);
    ASSERT_TRUE(url) << url.error();
    const auto records = log_records();
    ASSERT_EQ(records.size(), 1u);
    const auto config_url = settings_->restore.config_url;
    if (c.error.empty()) {
      // The blanks, tab and line end around the address are trimmed. Success is logged too, with
      // the address that was taken.
      EXPECT_EQ(*url, "https://127.0.0.1/x.exe");
      EXPECT_EQ(records[0]["details"], (json{{"config_url", config_url}, {"url", *url}}));
      continue;
    }
    EXPECT_EQ(*url, builtin);
    EXPECT_EQ(records[0]["level"], "warning");
    EXPECT_EQ(records[0]["message"], "外网恢复配置不可用，使用内置安装地址。");
    EXPECT_EQ(records[0]["details"]["config_url"], config_url);
    // Only the beginning is compared, because in the "not json" case the parser's own text follows
    // the prefix.
    EXPECT_TRUE(records[0]["details"]["error"].get<std::string>().starts_with(c.error)) << records[0];
  }
}

// A host that answers over plain HTTP takes neither the configuration's nor
// the installer's redirect: the configuration falls back to the built-in
// address, the download ends without running anything, and the foreign host
// is never asked.
TEST_F(Restore, RedirectsNeverLeaveHttps) {
  scenario({{"installer", {{"install", {"Vorn.net Launcher.exe", "Vorn.net.exe"}}}}});
  serve({});
  // The foreign host offers a valid configuration and a correctly signed installer, so following a
  // redirect would succeed and be noticed: the address would end in foreign.exe instead of
  // builtin.exe.
  testkit::ServicesDouble foreign(box_.root() / "foreign",
                                  json{{"legacy_restore",
                                        {{"installer_file", good_installer().string()},
                                         {"config", {{"restoreInstallerUrl", installer_url("foreign.exe")}}}}}});
  auto redirect_to = [](const std::string& path, const std::string& location) {
    return json{{"path", path}, {"do", "redirect"}, {"status", 302}, {"location", location}};
  };

  services_->set_scenario({{"legacy_restore",
                            {{"installer_file", good_installer().string()},
                             {"faults", {redirect_to("config", foreign.http_url("/legacy_restore/config/login-backgrounds.json"))}}}}});
  auto url = restore_installer_url(settings_->restore);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, installer_url("builtin.exe"));

  services_->set_scenario({{"legacy_restore",
                            {{"installer_file", good_installer().string()},
                             {"faults", {redirect_to("installer", foreign.http_url("/legacy_restore/installer/x.exe"))}}}}});
  run_restore();
  // curl's exit code 1 means an unsupported protocol: the redirect points to plain HTTP, which
  // this download does not accept.
  EXPECT_EQ(failure(), "旧版恢复安装包下载失败，curl 退出码 1");
  EXPECT_TRUE(journal("installer").empty());
  EXPECT_TRUE(exit_codes().empty());

  // front() is evaluated only when the check fails, thus only when the journal has an entry.
  EXPECT_TRUE(foreign.journal("legacy_restore").empty()) << foreign.journal("legacy_restore").front();
}

TEST_F(Restore, TheAddressesAreSettingsOfTheEnvironment) {
  serve({{"config", {{"restoreInstallerUrl", "https://127.0.0.1/from-config.exe"}}}});
  ::unsetenv("VORNW_LEGACY_RESTORE_CONFIG_URL");
  ::unsetenv("VORNW_LEGACY_RESTORE_INSTALLER_URL");
  EXPECT_EQ(LegacyLauncherSettings::from_environment().restore.config_url,
            "https://config.vornw.com/config/login-backgrounds.json");
  EXPECT_EQ(LegacyLauncherSettings::from_environment().restore.builtin_installer_url,
            "https://res.vornw.com/legacy/VornNetSetup.exe");
  struct Case {
    std::string config_url;
    std::string installer_url;
    std::string used;
  };
  // The HTTPS rule applies to the installer's address and not to that of the configuration, which
  // the first case reads over plain HTTP. In the second case nothing is expected to answer on port
  // 1, so the built-in address is used.
  const Case cases[] = {
      {services_->http_url("/legacy_restore/config/login-backgrounds.json"), "https://127.0.0.1/builtin.exe",
       "https://127.0.0.1/from-config.exe"},
      {"http://127.0.0.1:1/config.json", "https://127.0.0.1/builtin.exe", "https://127.0.0.1/builtin.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config_url);
    ::setenv("VORNW_LEGACY_RESTORE_CONFIG_URL", c.config_url.c_str(), 1);
    ::setenv("VORNW_LEGACY_RESTORE_INSTALLER_URL", c.installer_url.c_str(), 1);
    *settings_ = LegacyLauncherSettings::from_environment();
    EXPECT_EQ(settings_->restore.config_url, c.config_url);
    auto url = restore_installer_url(settings_->restore);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.used);
  }
  ::unsetenv("VORNW_LEGACY_RESTORE_CONFIG_URL");
  ::unsetenv("VORNW_LEGACY_RESTORE_INSTALLER_URL");
}

// The download is held back for 700 ms while the restore polls every 100 ms, which gives time for
// at least three reports with nothing received yet.
TEST_F(Restore, ProgressFollowsTheSizeProbe) {
  scenario({{"installer", {{"install", {"Vorn.net Launcher.exe"}}}}});  // ends early, after the download
  struct Case {
    const char* content_length;
    bool total_known;
    std::optional<std::uint64_t> total;  // while downloading
  };
  const std::uint64_t size = fs::file_size(good_installer());
  // A length of zero and a missing one are different: the first is reported as a total of 0, the
  // second as no total.
  const Case cases[] = {{"exact", true, size}, {"zero", true, 0}, {"none", false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_length);
    clear_events();
    // The size probe (the first request) is answered at once, the download after a pause.
    serve({{"content_length", c.content_length},
           {"faults", {{{"path", "installer"}, {"skip", 1}, {"times", 1}, {"delay_ms", 700}}}}});
    run_restore();
    std::vector<LegacyRestoreProgress> polls;
    // Leaves out the opening report at 0 and the milestone at 86, which follow other rules than
    // the polls between them.
    for (const auto& e : events())
      if (e.status == "downloading" && e.progress_rate != 0 && e.progress_rate != 86) polls.push_back(e);
    ASSERT_GE(polls.size(), 3u);
    for (const auto& e : polls) EXPECT_EQ(e.total_bytes, c.total);
    if (c.total && *c.total != 0) {
      EXPECT_EQ(polls[0].progress_rate, 2);  // nothing on disk yet: the floor
    } else {
      // With no total, or a total of 0, there is nothing to divide by, so the rate grows by a
      // fixed 1.4 for each poll: 3.4, then 4.8.
      EXPECT_DOUBLE_EQ(polls[0].progress_rate, 3.4);
      EXPECT_DOUBLE_EQ(polls[1].progress_rate, 4.8);
    }
    for (const auto& e : events()) {
      if (e.progress_rate != 86) continue;
      // Once the download is complete an unknown total is replaced by the real size of the file,
      // but a probed 0 is reported as it was.
      EXPECT_EQ(e.total_bytes, c.total_known ? *c.total : size);
    }
  }
}

}  // namespace
}  // namespace vornw::shell
