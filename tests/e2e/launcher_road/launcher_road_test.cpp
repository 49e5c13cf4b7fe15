// The road between the shell and the launcher with the real programs, in a
// sandbox program folder under a display: the launcher starts the shell
// `Vorn.newnet.exe` (named by linknode.cfg) with "--start-by-launcher" and its
// pass-through value, and a shell started without arguments hands over to the
// launcher beside it, which starts the shell again. No update is due.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "platform/process.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using vornw::testing::slurp;
using vornw::testing::wait_until;

// Makes the parent folder first, so a caller can write into a folder such as Config that does not
// exist yet. Binary mode keeps the "\r\n" of the cfg texts as given.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A running process of the sandbox's programs: its id, arguments and folder.
struct Running {
  int pid = 0;
  std::vector<std::string> argv;
  std::string cwd;
};

// Finds programs by the image path that /proc/<pid>/exe links to, not by parent or name, since the
// shell looked for here was started by another program. The path must match exactly, so equal
// programs run from other folders do not count.
std::vector<Running> processes_of(const fs::path& exe) {
  std::vector<Running> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are process ids: "1234" goes on, "self" is skipped. This also
    // keeps std::stoi below from throwing on a name that is no number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link;
    // A process can end between the listing and this read, or be closed to this user; the link
    // then cannot be read and the entry is skipped.
    if (fs::read_symlink(entry.path() / "exe", link) != exe || link) continue;
    Running process{std::stoi(name), {}, fs::read_symlink(entry.path() / "cwd", link).string()};
    // The kernel ends each argument with a NUL, so splitting there keeps spaces and empty
    // arguments: "a\0b c\0" gives "a" and "b c".
    std::istringstream cmdline(slurp(entry.path() / "cmdline"));
    for (std::string arg; std::getline(cmdline, arg, '\0');) process.argv.push_back(arg);
    found.push_back(process);
  }
  return found;
}

// Each test gets a fresh program folder with the real shell and launcher, and a services double
// for updates and telemetry. A test runs one program to its end with run(), then finds the shell
// left behind with started_shell() and compares its arguments and folder.
class LauncherRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    // The program folder is the link's, not the target's.
    std::error_code linked;
    fs::create_hard_link(VORNW_SHELL_EXE, shell(), linked);
    // A hard link cannot cross file systems, so the program is copied when the temporary folder is
    // on another one than the build.
    if (linked) fs::copy_file(VORNW_SHELL_EXE, shell());
    fs::copy(VORNW_WEBEXT_DIR, bin() / "webext", fs::copy_options::recursive);
    for (const char* file : {VORNW_LAUNCHER_PROGRAM, VORNW_STATPOST_LIBRARY}) {
      fs::copy_file(file, bin() / fs::path(file).filename());
    }
    // debuggerlog turns the shell's file log on.
    write_text(bin() / "linknode.cfg", "[WebUrl]\r\nMainexe=Vorn.newnet.exe\r\ndebuggerlog=1\r\n");
    write_text(bin() / "settings.cfg", "[General]\r\n");

    vornw::testkit::UpdateFixture fixture;
    fixture.platform_files = {{"Vorn.net\\b.txt", "b content"}};
    fixture.inner_version = 9;
    // The tree is published before the double that serves it, and the double must be up before its
    // URLs go into UpdateCfg.xml below.
    vornw::testkit::publish_update_fixture(root() / "tree", fixture);
    double_ = std::make_unique<vornw::testkit::ServicesDouble>(
        root() / "double", json{{"update", {{"mirrors", {{"m", {{"root", (root() / "tree").string()}}}}}}},
                                {"telemetry", {{"sign_key", "road-test-key"}}}});
    const std::string urls = "<Netcom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Telecom>";
    // InnerVersion 9 equals fixture.inner_version above, which keeps the update from being due.
    // Change the two together, or the launcher has an update to handle before it starts the shell.
    write_text(bin() / "Config" / "UpdateCfg.xml",
               "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>9</InnerVersion></Version>"
               "<InternetUpdate>" + urls + "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
    write_text(bin() / "Config" / "PlatformFileList.xml", "<Root/>");
    write_text(bin() / "Config" / "LauncherFileList.xml", "<Root/>");
    for (const char* dir : {"ProgramData", "LocalAppData", "AppData", "Temp", "home", "log"}) {
      fs::create_directories(root() / dir);
    }
    fs::create_directories(root() / "run");
    // Mode 0700, which the XDG rules demand of the folder that XDG_RUNTIME_DIR names.
    fs::permissions(root() / "run", fs::perms::owner_all);
  }

  // The shell outlives the program that run() waited for, so no child handle reaches it and it is
  // killed by its image path. The wait lets the processes disappear before the sandbox folder is
  // removed.
  void TearDown() override {
    for (const fs::path& exe : {shell(), launcher()}) {
      for (const auto& process : processes_of(exe)) ::kill(process.pid, SIGKILL);
      wait_until([&] { return processes_of(exe).empty(); }, 10s);
    }
  }

  fs::path root() const { return work_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path shell() const { return bin() / "Vorn.newnet.exe"; }
  fs::path launcher() const { return bin() / "Vorn.net Launcher.exe"; }

  // The telemetry key here is the sign_key given to the double in SetUp; the two must stay equal.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {
        {"XDG_RUNTIME_DIR", (root() / "run").string()},
        {"VORNW_LOG_DIR", (root() / "log").string()},
        {"ProgramData", (root() / "ProgramData").string()},
        {"LOCALAPPDATA", (root() / "LocalAppData").string()},
        {"APPDATA", (root() / "AppData").string()},
        {"TEMP", (root() / "Temp").string()},
        {"HOME", (root() / "home").string()},
        {"XDG_CACHE_HOME", (root() / "home" / "cache").string()},
        {"XDG_DATA_HOME", (root() / "home" / "data").string()},
        {"XDG_CONFIG_HOME", (root() / "home" / "config").string()},
        {"VORNW_TEST_MESSAGE_BOX_LOG", (root() / "boxes.jsonl").string()},
        {"VORNW_STATPOST_PRODUCTION_URL", double_->http_url("/telemetry/")},
        {"VORNW_STATPOST_PRODUCTION_KEY", std::string("road-test-key")},
        {"VORNW_STATPOST_TIMEOUT_MS", std::string("2000")},
    };
  }

  // Runs one of the sandbox's programs to its end, its streams on /dev/null
  // (what it starts outlives it); its exit code.
  std::optional<int> run(const fs::path& program, std::vector<std::string> args) const {
    vornw::platform::ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    // Deliberately not bin(): the tests expect the shell to run in bin(), and a folder merely
    // inherited from here would fail that check.
    options.working_dir = root();
    options.env = env();
    options.capture_output = false;
    auto child = vornw::platform::start_process(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    // An empty result differs from 0, so a caller's EXPECT_EQ(run(...), 0) fails too.
    if (!child) return std::nullopt;
    return (*child)->wait_for(60s);
  }

  // Whether the shell wrote its start-up line to its log.
  bool shell_logged_its_start() const {
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(root() / "log", ec)) {
      std::istringstream lines(slurp(file.path()));
      for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns a half-written last line into a value that is no
        // object; it is passed over and read again on the next poll.
        const auto entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("category", "") == "platform.bootstrap" &&
            entry.value("message", "") == "桌面客户端启动，文件日志已初始化。") {
          return true;
        }
      }
    }
    return false;
  }

  // The one shell running, once it has logged its start.
  std::optional<Running> started_shell() {
    std::vector<Running> shells;
    wait_until(
        [&] {
          shells = processes_of(shell());
          return shells.size() == 1 && shell_logged_its_start();
        },
        90s);
    // After a timeout, shells still holds the last poll's list, so no shell, two shells or a
    // missing log line all end in an empty result.
    if (shells.size() != 1 || !shell_logged_its_start()) return std::nullopt;
    return shells.front();
  }

  // What the launcher and the shell wrote, for a failure's message.
  std::string logs() const {
    std::string text = "shells running: " + std::to_string(processes_of(shell()).size()) + "\n";
    std::error_code ec;
    // The launcher logs beside itself in bin()/Log, the shell in VORNW_LOG_DIR. A folder that was
    // never made only sets ec and adds nothing.
    for (const fs::path& dir : {bin() / "Log", root() / "log"}) {
      for (const auto& file : fs::directory_iterator(dir, ec)) text += slurp(file.path());
    }
    return text + slurp(root() / "boxes.jsonl");
  }

  // Declared before double_ and so destroyed after it: the double keeps its files inside this
  // folder.
  vornw::testkit::TempDir work_;
  std::unique_ptr<vornw::testkit::ServicesDouble> double_;
};

TEST_F(LauncherRoad, TheLauncherStartsTheShellWithItsPassThroughValue) {
  EXPECT_EQ(run(launcher(), {"--kestrel", "abc"}), 0);
  const auto shell_process = started_shell();
  ASSERT_TRUE(shell_process) << "the shell started and logged its start\n" << logs();
  // The launcher puts its own flag first and its pass-through arguments after it, unchanged and in
  // order.
  EXPECT_EQ(shell_process->argv, (std::vector<std::string>{shell().string(), "--start-by-launcher", "--kestrel", "abc"}));
  EXPECT_EQ(shell_process->cwd, bin().string());
  // env() names this file as the message box log, so any content fails the test.
  EXPECT_TRUE(slurp(root() / "boxes.jsonl").empty());
}

// run() has waited for the first shell to exit, so the shell found afterwards is a second process.
// Its "--start-by-launcher", which the first was not given, shows the way it came.
TEST_F(LauncherRoad, AShellWithoutArgumentsComesBackThroughTheLauncher) {
  EXPECT_EQ(run(shell(), {}), 0) << "the shell ends at once after the hand-off";
  const auto shell_process = started_shell();
  ASSERT_TRUE(shell_process) << "the launcher started the shell again\n" << logs();
  EXPECT_EQ(shell_process->argv, (std::vector<std::string>{shell().string(), "--start-by-launcher"}));
  EXPECT_EQ(shell_process->cwd, bin().string());
  // The launcher's run is in its log beside it.
  std::string log;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(bin() / "Log", ec)) log += slurp(file.path());
  EXPECT_NE(log.find("WM_RUN_WITHOUT_UPDATE CreateProcess success."), std::string::npos) << log;
  EXPECT_TRUE(slurp(root() / "boxes.jsonl").empty());
}

}  // namespace
