// The road when the account service fails: for each way of failing (a stall
// until the shell's time limit, a reply cut short, a refusal) a fresh road
// meets the failure first at the sign-in, where the page's error dialog shows
// the shell's text, and then at the home view's role query, whose failure the
// page writes to its log; each time the service comes back, the same step is
// retried and succeeds, and the road ends with the quit from the tray.
// The same three failures of the download CDN: the dock's download fails after
// the shell's automatic retries and shows the shell's text; once the CDN
// serves again, the dock's "重新下载" installs the game and the game runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "tests/e2e/road/road.h"
#include "tests/e2e/road/road_steps.h"
#include "tests/e2e/road/webdriver.h"

namespace vornw::road {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPageLoading = "共享设备号初始化成功，开始加载主界面。";
constexpr const char* kSignInFailed = "账号登录失败";
constexpr const char* kRoleSyncFailed = "[vornw-catalog] role sync failed";
constexpr const char* kSignInPath = "sdk/v2/normal.login";
constexpr const char* kRolePath = "api/query/role";
// The shell's time limit for one account service exchange on this road.
constexpr const char* kSdkTimeoutMs = "3000";

// A reply that reads as a whole sign-in, cut before its declared end.
const std::string kWholeLooking = R"({"MSG":{"AccessToken":"tok-cut","AccountID":"acc-1"},"RES":0})";

struct Failure {
  const char* name;
  json fault;              // the account service's fault, without its path
  std::string text;        // the shell's text for it, as the page shows it
  std::string cause = {};  // the transport's words after that text, when there are any
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class RoadReliabilityTest : public ::testing::TestWithParam<Failure> {
 protected:
  static void SetUpTestSuite() { tray_ = start_tray(); }
  static void TearDownTestSuite() {
    if (tray_ > 0) ::kill(tray_, SIGKILL);
  }

  void SetUp() override {
    // The shell inherits the environment through the launcher.
    ::setenv("VORNW_SDK_TIMEOUT_MS", kSdkTimeoutMs, 1);
    inspector_ = free_port();
    road_ = std::make_unique<Road>(work_.path() / "road", built_programs(), inspector_);
    driver_ = std::make_unique<WebDriver>(inspector_, work_.path() / "webdriver.out");
  }

  void TearDown() override {
    driver_.reset();
    if (road_) road_->stop();
    ::unsetenv("VORNW_SDK_TIMEOUT_MS");
  }

  // The account service fails at `path` (none: it answers every request).
  void account_service_fails_at(const char* path) {
    json scenario = road_->services_scenario();
    json& section = scenario["account_sdk"];
    section["faults"] = json::array();
    if (path) {
      json fault = GetParam().fault;
      fault["path"] = path;
      section["faults"].push_back(fault);
    }
    // The role query's answer: one role, so that a success carries it.
    section["msg"][kRolePath] = json::array({{{"GUID", "s1"}, {"RoleID", "r1"}, {"RoleName", "风暴旅人"}, {"RoleLevel", 12}}});
    road_->services().set_scenario(scenario);
  }

  // Types the account and password unless the form holds them already, then submits.
  void submit_sign_in() {
    auto account = driver_->find(kAccountField, "", 60s);
    ASSERT_TRUE(account) << driver_->page_text();
    const json typed = driver_->execute("return document.querySelector(\"input[placeholder='请输入账号']\").value;");
    if (typed != road_->username()) driver_->type(*account, road_->username());
    auto secret = driver_->find("input[type='password']", "", 5s);
    ASSERT_TRUE(secret);
    driver_->type(*secret, road_->password());
    submit();
  }

  void submit() {
    auto button = driver_->find("form button[type='submit']:not([disabled])", "登录", 10s);
    ASSERT_TRUE(button) << driver_->page_text();
    driver_->click(*button);
  }

  // The text of the error dialog once it shows.
  std::string error_dialog(const std::string& title) {
    const std::string css = "[role='alertdialog'][aria-label='" + title + "']";
    if (!driver_->find(css, "", 30s)) return {};
    const json text = driver_->execute("return document.querySelector(\"" + css + "\").innerText;");
    return text.is_string() ? text.get<std::string>() : std::string();
  }

  bool left_sign_in(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (driver_->url().find("/login") != std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  // The page's log lines (console warnings, through the shell's log) holding `text`.
  int page_warnings(const std::string& text) {
    int count = 0;
    for (const auto& line : road_->shell_log())
      count += line.value("category", "") == "console.warn" && line.value("message", "").find(text) != std::string::npos;
    return count;
  }

  bool wait_for_page_warning(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (page_warnings(text) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  // The role queries the account service answered in full.
  int roles_answered() {
    int count = 0;
    for (const auto& line : road_->shell_log()) {
      const json details = line.value("details", json::object());
      count += line.value("category", "") == "sdk.direct.response" &&
               details.value("endpoint", "").ends_with(kRolePath) && details.value("res", json()) == 0;
    }
    return count;
  }

  void expect_failure_text(const std::string& shown) {
    const Failure& failure = GetParam();
    EXPECT_NE(shown.find(failure.text), std::string::npos) << shown;
    if (!failure.cause.empty()) {
      EXPECT_NE(shown.find(failure.cause), std::string::npos) << shown;
    }
  }

  testkit::TempDir work_;
  int inspector_ = 0;
  std::unique_ptr<Road> road_;
  std::unique_ptr<WebDriver> driver_;
  static inline int tray_ = -1;
};

TEST_P(RoadReliabilityTest, TheFailureShowsAndTheRetrySucceeds) {
  road_->start_launcher();
  ASSERT_TRUE(road_->wait_for_log(kPageLoading, 180s)) << road_->launcher_log();
  ASSERT_NO_THROW(driver_->open_session(180s)) << road_->launcher_log();

  // The sign-in: the error dialog names the failure; the form keeps its
  // contents, and once the service answers again the same submit signs in.
  account_service_fails_at(kSignInPath);
  ASSERT_NO_FATAL_FAILURE(submit_sign_in());
  const std::string shown = error_dialog(kSignInFailed);
  ASSERT_FALSE(shown.empty()) << "no \"" << kSignInFailed << "\" dialog; the page shows: " << driver_->page_text();
  expect_failure_text(shown);
  EXPECT_TRUE(driver_->url().find("/login") != std::string::npos) << driver_->url();

  account_service_fails_at(kRolePath);
  auto close = driver_->find("[role='alertdialog'] button", "知道了", 5s);
  ASSERT_TRUE(close);
  driver_->click(*close);
  // A stalled service can fail more than one call; the page asks about each
  // in turn, and every one is answered before the form is sent again.
  for (int i = 0; i < 5; ++i) {
    auto next = driver_->find("[role='alertdialog'] button", "知道了", 2s);
    if (!next) break;
    driver_->click(*next);
  }
  ASSERT_NO_FATAL_FAILURE(submit());
  ASSERT_TRUE(left_sign_in(30s)) << "the retried sign-in stayed on " << driver_->url() << ": " << driver_->page_text();

  // The home view's role query fails: the page logs the failure with the shell's text.
  ASSERT_TRUE(wait_for_page_warning(kRoleSyncFailed, 30s)) << "no \"" << kRoleSyncFailed << "\" in the page's log";
  for (const auto& line : road_->shell_log()) {
    if (line.value("category", "") == "console.warn" &&
        line.value("message", "").find(kRoleSyncFailed) != std::string::npos) {
      expect_failure_text(line.value("message", ""));
    }
  }
  EXPECT_EQ(roles_answered(), 0);
  const int warned = page_warnings(kRoleSyncFailed);

  // The home view's first-open scan finds no client 3 s after the home is
  // ready and asks about it: that question is closed before the side actions
  // are used, since it covers them.
  if (driver_->find("[role='dialog']", "未发现历史客户端", 30s)) {
    auto dismiss = driver_->find("[role='dialog'] button.vw-modal-close", "", 5s);
    ASSERT_TRUE(dismiss);
    driver_->click(*dismiss);
  }

  // The service comes back; the account signs in again and its roles arrive.
  account_service_fails_at(nullptr);
  auto account = driver_->find("button.launcher-side-action", "账号", 30s);
  ASSERT_TRUE(account) << driver_->page_text();
  driver_->click(*account);
  auto change = driver_->find("[role='menu'] button", "切换账号", 5s);
  ASSERT_TRUE(change);
  driver_->click(*change);
  ASSERT_NO_FATAL_FAILURE(submit_sign_in());
  ASSERT_TRUE(left_sign_in(30s)) << "the second sign-in stayed on " << driver_->url() << ": " << driver_->page_text();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (roles_answered() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
  EXPECT_GE(roles_answered(), 1);
  EXPECT_EQ(page_warnings(kRoleSyncFailed), warned);

  // Every request the shell sent was signed as the keys say, the failed ones included.
  for (const auto& entry : road_->services().journal("account_sdk"))
    EXPECT_TRUE(entry["problems"].empty()) << entry.dump();

  // The road ends as it always does.
  if (tray_ <= 0) GTEST_SKIP() << "no system tray (trayer) on this display";
  ASSERT_TRUE(quit_from_tray()) << "the shell's status icon never showed in the tray";
  auto code = road_->wait_shell_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the shell did not end after 退出";
  EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    AccountService, RoadReliabilityTest,
    ::testing::Values(
        // No answer until the shell's time limit.
        Failure{"stall", {{"do", "stall"}}, "客户端无法连接 SDK：", "timed out"},
        // The reply closes before its declared end, after a part that reads as a success.
        Failure{"cut",
                {{"do", "truncate"}, {"body", kWholeLooking}, {"declared_length", kWholeLooking.size() + 40}},
                "客户端无法连接 SDK：",
                "transfer closed"},
        // The service refuses.
        Failure{"refuse", {{"do", "raw"}, {"status", 503}, {"body", ""}}, "SDK 返回 HTTP 503 Service Unavailable"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

struct CdnFailure {
  const char* name;
  json fault;        // the CDN's fault on the package's GET
  std::string text;  // the shell's text for it, as the dock shows it
  int curl_exit = 0;
};

void PrintTo(const CdnFailure& failure, std::ostream* out) { *out << failure.name; }

class RoadDownloadReliabilityTest : public ::testing::TestWithParam<CdnFailure> {
 protected:
  // The shell's download settings on this road: one retry of curl's own a
  // second later, a stall given up after 2 s, the automatic retries' back-off
  // in tenths of a second.
  static constexpr std::pair<const char*, const char*> kSettings[] = {{"VORNW_DELIVERY_CURL_RETRIES", "1"},
                                                                      {"VORNW_DELIVERY_CURL_RETRY_DELAY_SECS", "1"},
                                                                      {"VORNW_DELIVERY_LOW_SPEED_SECS", "2"},
                                                                      {"VORNW_DELIVERY_RETRY_BACKOFF_MS", "100"}};

  void SetUp() override {
    for (const auto& [name, value] : kSettings) ::setenv(name, value, 1);
    inspector_ = free_port();
    json fault = GetParam().fault;
    fault["path"] = std::string("/") + kPackageName;
    fault["method"] = "GET";
    fault["until"] = lifted().string();
    road_ = std::make_unique<Road>(work_.path() / "road", built_programs(), inspector_,
                                   PackageOptions{.data_mib = 4, .slow_download = false, .cdn_faults = json::array({fault})});
    driver_ = std::make_unique<WebDriver>(inspector_, work_.path() / "webdriver.out");
    steps_ = std::make_unique<RoadSteps>(*driver_, fs::path());
  }

  void TearDown() override {
    steps_.reset();
    driver_.reset();
    if (road_) road_->stop();
    for (const auto& [name, value] : kSettings) ::unsetenv(name);
  }

  // The CDN serves again once this file exists.
  fs::path lifted() const { return work_.path() / "cdn-lifted"; }

  void click(const std::string& css, const std::string& text) {
    auto element = driver_->find(css, text, 30s);
    ASSERT_TRUE(element) << "no \"" << text << "\"; the page shows: " << driver_->page_text();
    driver_->click(*element);
  }

  // The shell's log lines of one category.
  std::vector<json> log_lines(const std::string& category) {
    std::vector<json> lines;
    for (auto& line : road_->shell_log())
      if (line.value("category", "") == category) lines.push_back(std::move(line));
    return lines;
  }

  testkit::TempDir work_;
  int inspector_ = 0;
  std::unique_ptr<Road> road_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<RoadSteps> steps_;
};

TEST_P(RoadDownloadReliabilityTest, TheFailureShowsAndTheRedownloadSucceeds) {
  if (!road_->serves_game_package()) GTEST_SKIP() << "no private network namespace for the download CDN double here";
  road_->start_launcher();
  ASSERT_TRUE(road_->wait_for_log(kPageLoading, 180s)) << road_->launcher_log();
  ASSERT_NO_THROW(driver_->open_session(180s)) << road_->launcher_log();
  ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();
  steps_->set_pause(false);
  ASSERT_TRUE(steps_->start_download()) << steps_->failure();

  // The first attempt and the four automatic retries fail; the dock shows
  // the shell's text and offers the download again.
  const std::string primary = "button.launcher-dock-primary:not([disabled])";
  ASSERT_TRUE(driver_->find(primary, "重新下载", 120s))
      << "no \"重新下载\"; the page shows: " << driver_->page_text() << "\nthe shell's delivery log:\n"
      << log_tail(*road_, 40, "delivery.");
  // The shell's text is the button's tooltip: the page's own, the element
  // that describes the button.
  const json tooltip = driver_->execute("const button = document.querySelector(\"" + primary + "\");"
                                        "const tip = document.getElementById(button.getAttribute('aria-describedby'));"
                                        "return tip ? tip.textContent : null;");
  EXPECT_EQ(tooltip, GetParam().text);
  // Each of the five runs starts curl twice: once, and once more from the
  // bytes on disk (the one curl retry of the settings above).
  const auto failed = log_lines("delivery.download.process_failed");
  ASSERT_EQ(failed.size(), 10u) << log_tail(*road_, 40, "delivery.");
  for (const auto& line : failed) EXPECT_EQ(line["details"].value("exit_code", 0), GetParam().curl_exit) << line.dump();

  // The CDN serves again: the redownload, confirmed twice, installs the game.
  std::ofstream(lifted()) << "lifted";
  ASSERT_NO_FATAL_FAILURE(click(primary, "重新下载"));
  ASSERT_NO_FATAL_FAILURE(click("[role='dialog'] button", "确认重新下载"));
  ASSERT_NO_FATAL_FAILURE(click("[role='dialog'] button", "确认删除并重新下载"));
  ASSERT_TRUE(steps_->play([&] { return road_->wait_game_running(120s); },
                           [&] { std::ofstream(road_->game_stop_file()) << "stop"; }))
      << steps_->failure() << "\nthe shell's log:\n" << log_tail(*road_, 80);
  EXPECT_EQ(log_lines("delivery.download.process_failed").size(), 10u);
  EXPECT_TRUE(fs::exists(road_->install_dir() / "Data" / "world.pak"));
}

INSTANTIATE_TEST_SUITE_P(
    DownloadCdn, RoadDownloadReliabilityTest,
    ::testing::Values(
        // The headers, then nothing: curl gives up after the low-speed time.
        // (After a burst of bytes curl's speed, averaged over seconds, stays
        // above the limit for a while: the stall would take longer to see.)
        CdnFailure{"stall", {{"do", "stall"}, {"after", 0}, {"stall_ms", 10000}}, "下载失败，curl 退出码 28", 28},
        // The connection closes after some bytes.
        CdnFailure{"cut", {{"do", "cut"}, {"after", 65536}}, "下载失败，curl 退出码 18", 18},
        // The CDN refuses.
        CdnFailure{"refuse", {{"do", "status"}, {"status", 503}}, "下载失败，curl 退出码 22", 22}),
    [](const ::testing::TestParamInfo<CdnFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornw::road
