// The whole road with the real programs, nothing linked in: the launcher in a
// sandbox program folder updates one platform file from the update servers'
// double and starts the shell; the page is driven through WebKitWebDriver;
// what reached the disk and the wire is checked, and the shell quits from the
// tray with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "testkit/services/harness.h"
#include "testkit/services/home_page_service.h"
#include "tests/e2e/road/road.h"
#include "tests/e2e/road/road_steps.h"
#include "tests/e2e/road/webdriver.h"

namespace vornw::road {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPageLoading = "共享设备号初始化成功，开始加载主界面。";
constexpr const char* kHomeLoadBegun = "等待主页内容加载完成后再扫描本地客户端";
constexpr const char* kHomeReady = "主页内容已加载，准备调度本地客户端扫描";
// How long the home view waits for its frame before it counts the content as ready.
constexpr auto kHomeFrameFallback = 8000ms;

// A log line's created_at ("YYYY-MM-DDTHH:MM:SS.mmmZ") as milliseconds of its day.
long long log_millis(const json& line) {
  int h = 0, m = 0, sec = 0, ms = 0;
  std::sscanf(line.value("created_at", "").c_str(), "%*d-%*d-%*dT%d:%d:%d.%dZ", &h, &m, &sec, &ms);
  return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
}

std::string command_line(pid_t pid) {
  std::string text = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}


class RoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tray_ = start_tray(); }
  static void TearDownTestSuite() {
    if (tray_ > 0) ::kill(tray_, SIGKILL);
  }

  void SetUp() override {
    inspector_ = free_port();
    road_ = std::make_unique<Road>(work_.path() / "road", built_programs(), inspector_);
    driver_ = std::make_unique<WebDriver>(inspector_, work_.path() / "webdriver.out");
    steps_ = std::make_unique<RoadSteps>(*driver_, shots());
  }

  void TearDown() override {
    steps_.reset();
    driver_.reset();
    if (road_) road_->stop();
  }

  static fs::path shots() {
    const char* dir = std::getenv("VORNW_ROAD_SCREENSHOT_DIR");
    return dir && *dir ? fs::path(dir) : fs::temp_directory_path() / "vornw-road-shots";
  }

  // The launcher's road up to the shell's page: the session opens once the shell's view is up.
  void start_road() {
    road_->start_launcher();
    // The session takes the main window's view: it opens once the page is loading.
    ASSERT_TRUE(road_->wait_for_log(kPageLoading, 180s)) << road_->launcher_log();
    ASSERT_NO_THROW(driver_->open_session(180s)) << road_->launcher_log();
  }

  // Quits from the tray and expects exit code 0 with the front end's confirmation.
  void quit_and_expect_zero() {
    if (tray_ <= 0) GTEST_SKIP() << "no system tray (trayer) on this display";
    ASSERT_TRUE(quit_from_tray()) << "the shell's status icon never showed in the tray";
    auto code = road_->wait_shell_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the shell did not end after 退出";
    EXPECT_EQ(*code, 0);
    bool confirmed = false;
    for (const auto& line : road_->shell_log())
      if (line.value("message", "") == "程序即将退出。")
        confirmed = line["details"] == json{{"reason", "tray_frontend_confirmed"}};
    EXPECT_TRUE(confirmed) << "no \"程序即将退出。\" with reason tray_frontend_confirmed";
  }

  // The launcher starts the shell again after a kill; the page opens on a
  // fresh session, signs in and carries the download on: the task comes back
  // paused and the page offers it (before or after the sign-in), else the
  // dock's button does. With `recovered` false no partial file is left, and
  // the dock's download starts anew.
  void restart_and_carry_on(const std::string& name, bool recovered = true) {
    steps_.reset();
    driver_ = std::make_unique<WebDriver>(inspector_, work_.path() / ("webdriver-" + name + ".out"));
    steps_ = std::make_unique<RoadSteps>(*driver_, shots() / name);
    start_road();
    if (HasFatalFailure()) return;
    if (!recovered) {
      ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();
      steps_->set_pause(false);
      ASSERT_TRUE(steps_->start_download()) << steps_->failure();
      return;
    }
    // The page offers the download the killed run left at once, over the
    // sign-in form or after the sign-in: whichever of the offer and the form
    // shows first is answered, so that no wait for the other runs out.
    bool offered = steps_->recovered_offer_or_sign_in(60s) == RoadSteps::FirstShown::kRecoveredOffer &&
                   steps_->take_recovered_offer();
    // Once the offer is taken the page is drawn, and it asks for a sign-in
    // only on the sign-in page: waiting for a sign-in field on the home view
    // would let the work carried on run before the caller watches it.
    const bool may_ask = !offered || driver_->url().find("/login") != std::string::npos;
    if (may_ask && driver_->find(kAccountField, "", 10s)) {
      ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();
    }
    // The offer may also come over the sign-in form while it is sent.
    if (!offered) offered = steps_->recovered_taken() || steps_->offered_recovered_download();
    if (!offered) {
      ASSERT_TRUE(steps_->resume_paused())
          << steps_->failure() << "\nthe shell's last log lines:\n" << log_tail(*road_, 40);
    }
  }

  // Kills the shell as soon as it holds a file open that `held` accepts (its
  // own descriptors: not curl's). It watches on a thread of its own from
  // before the step that sets the work going, since that step still takes
  // its screenshot after its click, and work that ends in that time would
  // otherwise never be seen.
  class ShellKiller {
   public:
    ShellKiller(const Road& road, std::function<bool(const fs::path&)> held, std::chrono::milliseconds limit)
        : road_(road), watcher_([this, held = std::move(held), limit](std::stop_token stop) { watch(stop, held, limit); }) {}

    // Waits for the watch to end; true when it killed the shell and the shell is gone.
    bool wait(Road& road) {
      watcher_.join();
      return killed_ > 0 && road.wait_shell_gone(killed_, 10s);
    }

   private:
    void watch(const std::stop_token& stop, const std::function<bool(const fs::path&)>& held,
               std::chrono::milliseconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
        if (const auto shell = road_.shell_pid()) {
          std::error_code error;
          const fs::path fds = fs::path("/proc") / std::to_string(*shell) / "fd";
          for (fs::directory_iterator it(fds, error), last; !error && it != last; it.increment(error)) {
            const fs::path target = fs::read_symlink(it->path(), error);
            if (!error && held(target)) {
              ::kill(*shell, SIGKILL);
              killed_ = *shell;
              return;
            }
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    }

    const Road& road_;
    pid_t killed_ = -1;
    std::jthread watcher_;
  };

  // Waits until no process has `file` open (the killed shell's curl ends with
  // it, but may finish a write first); false when one still does after `limit`.
  static bool wait_unheld(const fs::path& file, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool held = false;
      std::error_code error;
      for (fs::directory_iterator proc("/proc", error), stop; !held && !error && proc != stop; proc.increment(error)) {
        std::error_code fd_error;
        for (fs::directory_iterator fd(proc->path() / "fd", fd_error), last; !held && !fd_error && fd != last;
             fd.increment(fd_error)) {
          std::error_code link_error;
          held = fs::read_symlink(fd->path(), link_error) == file;
        }
      }
      if (!held) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  testkit::TempDir work_;
  int inspector_ = 0;
  std::unique_ptr<Road> road_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<RoadSteps> steps_;
  static inline int tray_ = -1;
};

TEST_F(RoadTest, LauncherUpdatesThePlatformStartsTheShellAndTheDemoAccountSignsIn) {
  start_road();
  if (HasFatalFailure()) return;

  // Disk: the updated platform file, and Statpost's device GUID in the shared database.
  EXPECT_EQ(slurp(road_->program() / "road-notes.txt"), kUpdatedFileBytes);
  const std::string db = slurp(road_->program_data() / "Vorn.net" / "Vornnet.db");
  EXPECT_NE(db.find("[VornNet]"), std::string::npos) << db;
  EXPECT_NE(db.find("GUID="), std::string::npos) << db;

  // The launcher started the shell named in linknode.cfg, with its switch.
  auto shell = road_->shell_pid();
  ASSERT_TRUE(shell.has_value());
  EXPECT_NE(command_line(*shell).find("--start-by-launcher"), std::string::npos) << command_line(*shell);

  // Wire: the launcher fetched the lists and the file from the mirror.
  std::set<std::string> fetched;
  for (const auto& entry : road_->services().journal("update")) fetched.insert(entry.value("path", ""));
  EXPECT_FALSE(fetched.empty());

  ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();

  // The sign-in's step ends on the home view it leads to, settled: the window
  // grown to the shell's layout size, the dock with its game's details and
  // past the update check that follows the sign-in (its progress area and its
  // texts on the button), so that the step's picture shows that view.
  const json home = driver_->execute(
      "const primary = document.querySelector('button.launcher-dock-primary');"
      "return {width: window.innerWidth, height: window.innerHeight,"
      "  details: !!document.querySelector('button.launcher-dock-settings'),"
      "  checking: !!document.querySelector('.launcher-dock-area--pre-update'),"
      "  primary: primary ? primary.innerText : ''};");
  EXPECT_NEAR(home.value("width", 0), 1440, 3) << home.dump();
  EXPECT_NEAR(home.value("height", 0), 952, 3) << home.dump();
  EXPECT_TRUE(home.value("details", false)) << home.dump();
  EXPECT_FALSE(home.value("checking", true)) << home.dump();
  for (const char* busy : {"准备检查更新…", "检查更新中…"})
    EXPECT_EQ(home.value("primary", std::string()).find(busy), std::string::npos) << home.dump();

  // Wire: the sign-in reached the account SDK signed as its keys say.
  const auto sdk = road_->services().journal("account_sdk");
  ASSERT_FALSE(sdk.empty());
  for (const auto& entry : sdk) EXPECT_TRUE(entry["problems"].empty()) << entry.dump();
  bool typed = false;
  for (const auto& entry : sdk) typed |= entry.value("body", "").find(road_->username()) != std::string::npos;
  EXPECT_TRUE(typed) << "no request carried the demo account";

  // The home view frames the official home page, served at its own address
  // with the platform's query, and reports the content ready once the frame
  // has loaded rather than after the fallback's wait.
  if (road_->serves_home_page()) {
    ASSERT_TRUE(steps_->wait_for_home_page(testkit::kHomePageHeading, 60s)) << steps_->failure();
    const auto home = road_->services().journal("home_page");
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front().value("listener", ""), "home");
    EXPECT_EQ(home.front().value("host", ""), testkit::kOfficialHomeHost);
    EXPECT_EQ(home.front().value("ct", ""), "platform");
    EXPECT_EQ(home.front().value("co", ""), "893761");
    // The front end's lines carry their tag before the text.
    std::optional<json> begun, ready;
    for (const auto end = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      for (const auto& line : road_->shell_log()) {
        const std::string message = line.value("message", "");
        if (message.ends_with(kHomeLoadBegun)) begun = line;
        if (message.ends_with(kHomeReady) && !ready) ready = line;
      }
    }
    ASSERT_TRUE(begun.has_value()) << log_tail(*road_, 40);
    ASSERT_TRUE(ready.has_value()) << log_tail(*road_, 40);
    EXPECT_LT(log_millis(*ready) - log_millis(*begun), kHomeFrameFallback.count())
        << "the home content counted as ready only after the fallback's wait";
  }

  // Wire: the launcher's Statpost events and the shell's own telemetry, each as its double checks it.
  const auto launcher_events = road_->services().journal("telemetry");
  EXPECT_FALSE(launcher_events.empty());
  for (const auto& entry : launcher_events) EXPECT_TRUE(entry["problems"].empty()) << entry.dump();
  for (const auto& entry : road_->shell_telemetry().journal("telemetry"))
    EXPECT_TRUE(entry["problems"].empty()) << entry.dump();

  // The shell's log: JSON lines of five members and details when there are any,
  // the start-up line among them, never the password.
  const auto log = road_->shell_log();
  ASSERT_FALSE(log.empty());
  bool started = false;
  for (const auto& line : log) {
    for (const char* key : {"log_id", "level", "category", "message", "created_at"})
      EXPECT_TRUE(line.contains(key)) << key << " missing in " << line.dump();
    if (line.contains("details")) {
      EXPECT_FALSE(line["details"].is_null()) << line.dump();
    }
    started |= line.value("message", "") == "桌面客户端启动，文件日志已初始化。";
    EXPECT_EQ(line.dump().find(road_->password()), std::string::npos) << line.dump();
  }
  EXPECT_TRUE(started);

  quit_and_expect_zero();
}

// `md5sum` of every file under `root`, by path relative to it.
std::map<std::string, std::string> md5sums(const fs::path& root) {
  std::vector<std::string> argv = {"md5sum"};
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root).string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) argv.push_back((root / name).string());
  std::map<std::string, std::string> sums;
  std::istringstream out(testkit::run_child(argv).out);
  for (std::string line; std::getline(out, line);) {
    const auto gap = line.find("  ");
    if (gap != std::string::npos) sums[fs::relative(line.substr(gap + 2), root).string()] = line.substr(0, gap);
  }
  return sums;
}

// Every file of the game package lies in the install folder as it was packed.
void expect_installed_as_packed(const Road& road) {
  const auto packed = md5sums(road.package_tree());
  const auto installed = md5sums(road.install_dir());
  ASSERT_FALSE(packed.empty());
  for (const auto& [name, sum] : packed) {
    auto found = installed.find(name);
    ASSERT_NE(found, installed.end()) << name << " was not installed";
    EXPECT_EQ(found->second, sum) << name;
  }
}

std::vector<json> journal_events(const fs::path& file, const std::string& event) {
  std::vector<json> events;
  for (auto& line : json_lines(file))
    if (line.value("event", "") == event) events.push_back(std::move(line));
  return events;
}

TEST_F(RoadTest, TheDockDownloadsInstallsUpdatesAndLaunchesTheGame) {
  if (!frontend_has_dock(VORNW_ROAD_FRONTEND_SRC))
    GTEST_SKIP() << "the home view's dock (下载游戏, 暂停, 继续下载, 服务器选择, 开始游戏, 游戏中) is not built yet";
  if (!road_->serves_game_package()) GTEST_SKIP() << "no private network namespace for the download CDN double here";
  start_road();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();
  const fs::path stop = road_->game_stop_file();
  ASSERT_TRUE(steps_->run_dock([&] { return road_->wait_game_running(120s); },
                               [&] { std::ofstream(stop) << "stop"; }))
      << steps_->failure() << "\nthe shell's last log lines:\n" << log_tail(*road_, 40);
  const fs::path install = road_->install_dir();

  // Disk: the install folder recorded, every file of the package there as packed.
  const std::string db = slurp(road_->program_data() / "Vorn.net" / "Vornnet.db");
  EXPECT_NE(db.find("InstallPath=" + install.string() + "\n"), std::string::npos) << db;
  // The server chosen in the server box, from the installed server list.
  const auto last_login = db.find("LastLogin=");
  ASSERT_NE(last_login, std::string::npos) << db;
  const std::string chosen = db.substr(last_login + 10, db.find('\n', last_login) - last_login - 10);
  expect_installed_as_packed(*road_);

  // Wire: the package fetched twice (paused once, then resumed from where it
  // stopped), every package request signed.
  std::vector<json> gets;
  for (const auto& entry : road_->cdn_journal()) {
    if (entry.value("path", "") != std::string("/") + kPackageName || entry.value("method", "") != "GET") continue;
    EXPECT_EQ(entry.value("redir_data", ""), "ok") << entry.dump();
    gets.push_back(entry);
  }
  ASSERT_GE(gets.size(), 2u);
  EXPECT_TRUE(gets.back()["range_start"].is_number()) << gets.back().dump();

  // The game's updater: the version check, then the forced update, each from the install folder.
  std::vector<std::string> modes;
  for (const auto& start : journal_events(install / "launcher.journal.jsonl", "start")) {
    EXPECT_EQ(start["argv"][0], (install / "launcher.exe").string());
    modes.push_back(start["argv"][1]);
  }
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes[0], "-checkversion");
  EXPECT_EQ(modes[1], "-updatebyplatform");

  // The game: started once in its folder by the shell on the chosen server
  // (its line in the server list and its id), and ended. The sandbox's
  // source.cfg names no VornLogin source, so no login file is copied.
  const std::map<std::string, std::vector<std::string>> on_server = {
      {"风暴之城", {"SERVER=1", "WORLDGUID=s1"}}, {"星海之门", {"SERVER=2", "WORLDGUID=s2"}}};
  ASSERT_TRUE(on_server.contains(chosen)) << chosen;
  const auto starts = journal_events(install / "Ardent.journal.jsonl", "start");
  ASSERT_EQ(starts.size(), 1u);
  // It runs from what was checked at its start: run as root, the copy in
  // the shell's folder of the game folder's copies; run as the folder's
  // account, the file itself.
  std::string exe = starts[0]["exe"];
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  struct stat game {};
  ASSERT_EQ(::stat(install.c_str(), &game), 0);
  std::ostringstream key;
  key << std::hex << static_cast<unsigned long long>(game.st_dev) << '-'
      << static_cast<unsigned long long>(game.st_ino);
  const fs::path copies = road_->program_data() / "Vorn.net" / "checked-programs" / key.str();
  EXPECT_TRUE(exe == (copies / "Ardent.exe").string() || exe == (install / "Ardent.exe").string()) << exe;
  EXPECT_FALSE(fs::exists(install / ".checked-programs"));
  EXPECT_EQ(starts[0]["cwd"], install.string());
  const auto argv = starts[0]["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[1], "LauncherShellExecuteGame");
  EXPECT_EQ(argv[2], "HOST=30");
  for (const std::string& expected : on_server.at(chosen))
    EXPECT_NE(std::find(argv.begin(), argv.end(), expected), argv.end()) << expected << " in " << starts[0].dump();
  EXPECT_EQ(starts[0]["login_ini"], false) << starts[0].dump();
  EXPECT_EQ(journal_events(install / "Ardent.journal.jsonl", "exit").size(), 1u);

  // The shell's log: the package cache check of the download, never the password.
  bool cache_check = false;
  for (const auto& line : road_->shell_log()) {
    cache_check |= line.value("category", "") == "delivery.package.cache_check";
    EXPECT_EQ(line.dump().find(road_->password()), std::string::npos) << line.dump();
  }
  EXPECT_TRUE(cache_check);
  quit_and_expect_zero();
}

TEST_F(RoadTest, AShellKilledDuringTheDownloadComesBackAndTheDownloadCarriesOn) {
  if (!frontend_has_dock(VORNW_ROAD_FRONTEND_SRC)) GTEST_SKIP() << "the home view's dock is not built yet";
  if (!road_->serves_game_package()) GTEST_SKIP() << "no private network namespace for the download CDN double here";
  start_road();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();
  ASSERT_TRUE(steps_->start_download()) << steps_->failure();
  ASSERT_TRUE(road_->kill_shell(10s)) << "the shell outlived SIGKILL";
  const fs::path partial = road_->download_dir() / "82" / (std::string(kPackageName) + ".temp");
  ASSERT_TRUE(fs::exists(partial)) << "no partial package after the kill";
  ASSERT_TRUE(wait_unheld(partial, 10s)) << "the killed shell's download outlived it";
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(fs::exists(road_->install_dir() / "Ardent.exe"));

  restart_and_carry_on("again");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(steps_->play([&] { return road_->wait_game_running(120s); },
                           [&] { std::ofstream(road_->game_stop_file()) << "stop"; }))
      << steps_->failure() << "\nthe shell's last log lines:\n" << log_tail(*road_, 40);

  // Wire: the first ranged GET of the package (the restarted shell's first)
  // carried on from bytes the killed run kept.
  std::optional<json> resumed;
  for (const auto& entry : road_->cdn_journal())
    if (!resumed && entry.value("path", "") == std::string("/") + kPackageName &&
        entry.value("method", "") == "GET" && entry["range_start"].is_number())
      resumed = entry;
  ASSERT_TRUE(resumed) << "no GET carried the download on";
  EXPECT_GT((*resumed)["range_start"].get<std::uint64_t>(), 0u);
  EXPECT_LE((*resumed)["range_start"].get<std::uint64_t>(), kept) << resumed->dump();

  // Disk: the installation is whole, the game started once.
  expect_installed_as_packed(*road_);
  EXPECT_EQ(journal_events(road_->install_dir() / "Ardent.journal.jsonl", "start").size(), 1u);
  quit_and_expect_zero();
}

TEST_F(RoadTest, AShellKilledDuringVerificationAndInstallationComesBackAndTheInstallEndsWhole) {
  if (!frontend_has_dock(VORNW_ROAD_FRONTEND_SRC)) GTEST_SKIP() << "the home view's dock is not built yet";
  if (!road_->serves_game_package()) GTEST_SKIP() << "no private network namespace for the download CDN double here";
  // A package large enough that its check and its unpacking take a while,
  // sent at full speed.
  // The fixture's road ends first: a road's end takes down the files bound
  // over /etc/hosts and the CA bundle, which would be the new road's.
  road_.reset();
  road_ = std::make_unique<Road>(work_.path() / "road", built_programs(), inspector_,
                                 PackageOptions{.data_mib = 160, .slow_download = false});
  const auto package_size = fs::file_size(road_->package_zip());
  const fs::path partial = road_->download_dir() / "82" / (std::string(kPackageName) + ".temp");
  const fs::path package = road_->download_dir() / "82" / kPackageName;
  const std::string install = road_->install_dir().string() + "/";
  const auto package_gets = [&] {
    std::size_t count = 0;
    for (const auto& entry : road_->cdn_journal())
      count += entry.value("path", "") == std::string("/") + kPackageName && entry.value("method", "") == "GET";
    return count;
  };
  start_road();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();
  steps_->set_pause(false);

  // Killed while it reads the whole downloaded file for its MD5.
  ShellKiller checking(
      *road_,
      [&](const fs::path& file) {
        std::error_code error;
        return file == partial && fs::file_size(file, error) == package_size;
      },
      180s);
  ASSERT_TRUE(steps_->start_download()) << steps_->failure();
  ASSERT_TRUE(checking.wait(*road_)) << "the shell never checked the downloaded package\n" << log_tail(*road_, 40);
  EXPECT_EQ(fs::file_size(partial), package_size);
  EXPECT_FALSE(fs::exists(road_->install_dir() / "Data" / "world.pak"));
  const std::size_t fetched = package_gets();

  // Back again: the complete partial file is checked, not fetched again;
  // killed while the package is unpacked.
  ShellKiller unpacking(*road_, [&](const fs::path& file) { return file.string().starts_with(install); }, 360s);
  restart_and_carry_on("after-verification");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(unpacking.wait(*road_)) << "the shell never unpacked the package\n" << log_tail(*road_, 40);
  EXPECT_TRUE(fs::exists(package));
  EXPECT_FALSE(fs::exists(partial));

  // Back again: the checked package comes back as a paused task that the
  // page offers; carried on, it is unpacked whole.
  restart_and_carry_on("after-installation");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(steps_->play([&] { return road_->wait_game_running(120s); },
                           [&] { std::ofstream(road_->game_stop_file()) << "stop"; }))
      << steps_->failure() << "\nthe shell's last log lines:\n" << log_tail(*road_, 40);

  expect_installed_as_packed(*road_);
  // Nothing of the killed unpacking is left beside the installed files.
  for (const auto& entry : fs::recursive_directory_iterator(road_->install_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".vornw-"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(package)) << "the package is removed once installed";
  EXPECT_EQ(package_gets(), fetched) << "the package was downloaded again";
  std::set<std::string> categories;
  for (const auto& line : road_->shell_log()) categories.insert(line.value("category", ""));
  EXPECT_TRUE(categories.contains("delivery.download.complete_cache"));
  EXPECT_TRUE(categories.contains("delivery.package.reuse"));
  EXPECT_EQ(journal_events(road_->install_dir() / "Ardent.journal.jsonl", "start").size(), 1u);
  quit_and_expect_zero();
}

}  // namespace
}  // namespace vornw::road
