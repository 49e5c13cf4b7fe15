// The page boundary of the real shell, probed on the road: the real launcher
// starts the real shell with its front end, the demo account signs in, and
// the home view frames the official home page at its own address in the
// road's private network. That page carries a frame of another origin, as
// home pages carry third-party content, and the frame attacks the shell.
// Also what the sign-in left in the web view's data folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/secret_settings.h"
#include "testkit/services/harness.h"
#include "testkit/services/home_page_service.h"
#include "testkit/services/http_listen.h"
#include "tests/e2e/road/road.h"
#include "tests/e2e/road/road_steps.h"
#include "tests/e2e/road/webdriver.h"

namespace vornw::road {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPageLoading = "共享设备号初始化成功，开始加载主界面。";
constexpr const char* kHomeReady = "主页内容已加载，准备调度本地客户端扫描";
constexpr const char* kHomeFrame = "iframe.launcher-home-frame";

// The other origin: its own host name and address in the road's network.
constexpr const char* kForeignHost = "evil.example";
constexpr const char* kForeignAddress = "127.0.0.6";

// The foreign page. `mode=frame` frames `target` and reports when that frame
// has loaded; `mode=top` sends the window's top frame to `target` after
// `after` milliseconds (once the frames of the other cases had their time)
// and reports that it did. Shown in the home view's frame itself: `mode=self`
// sends its own frame to `target`; `mode=back` steps the window's history back
// to its first entry; `mode=click` covers the frame and, on a click, sends the
// top frame to `target` and asks for `pops` new windows of `popup`;
// `mode=link` is one link to `target` over the whole frame. Every mode
// reports `ready` once loaded. Reports are image requests to its own host.
constexpr const char* kAttackPage = R"(<!doctype html><meta charset="utf-8"><body style="margin:0"><script>
const q = new URLSearchParams(location.search);
const target = q.get('target');
const mode = q.get('mode');
const report = (what) => { new Image().src = '/report?' + new URLSearchParams({ case: q.get('case'), what }); };
if (mode === 'frame') {
  const f = document.createElement('iframe');
  f.width = 120;
  f.height = 60;
  f.addEventListener('load', () => report('loaded'), { once: true });
  f.src = target;
  document.body.appendChild(f);
} else if (mode === 'top') {
  setTimeout(() => {
    report('sent');
    try { top.location.href = target; } catch (e) { report('threw'); }
  }, Number(q.get('after') || 0));
} else if (mode === 'self') {
  report('ready');
  setTimeout(() => location.replace(target), 300);
} else if (mode === 'back') {
  report('ready');
  setTimeout(() => {
    report('back:' + history.length);
    if (history.length > 1) history.go(1 - history.length);
  }, 300);
} else if (mode === 'click') {
  const pad = document.createElement('div');
  pad.style.cssText = 'position:fixed;inset:0;background:#fde';
  document.body.appendChild(pad);
  window.addEventListener('click', () => {
    report('clicked');
    for (let i = 0; i < Number(q.get('pops') || 0); i++) window.open(q.get('popup') + '?n=' + i);
    try { top.location.href = target; } catch (e) { report('threw'); }
  }, true);
  report('ready');
} else if (mode === 'link') {
  const a = document.createElement('a');
  a.href = target;
  a.textContent = 'news';
  a.style.cssText = 'position:fixed;inset:0;display:block;background:#def';
  document.body.appendChild(a);
  report('ready');
}
</script></body>)";

// The other origin's site over HTTPS (the home page is HTTPS and frames
// nothing else), with a certificate of the services double's CA, which the
// road's CA bundle holds; it records the attack page's reports.
class ForeignSite {
 public:
  ForeignSite(const fs::path& dir, const fs::path& ca_dir) {
    fs::create_directories(dir);
    const std::string key = (dir / "site.key").string(), csr = (dir / "site.csr").string(),
                      pem = (dir / "site.pem").string(), ext = (dir / "site.ext").string();
    std::ofstream(ext) << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:"
                       << kForeignHost << "\n";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes", "-keyout", key, "-out", csr, "-subj", std::string("/CN=") + kForeignHost},
          {"openssl", "x509", "-req", "-in", csr, "-CA", (ca_dir / "ca.pem").string(), "-CAkey",
           (ca_dir / "ca.key").string(), "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext}}) {
      const auto run = testkit::run_child(step);
      if (run.exit_code != 0) throw std::runtime_error("openssl: " + run.err);
    }
    server_ = std::make_unique<httplib::SSLServer>(pem.c_str(), key.c_str());
    server_->Get("/attack", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAttackPage, "text/html; charset=utf-8");
    });
    server_->Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      reports_.insert(req.get_param_value("case") + ":" + req.get_param_value("what"));
      res.status = 204;
    });
    testkit::reply_without_delay(*server_);
    if (!server_->bind_to_port(kForeignAddress, 443)) throw std::runtime_error("cannot listen on the foreign address");
    thread_ = testkit::listen_in_background(*server_);
  }
  ~ForeignSite() {
    server_->stop();
    thread_.join();
  }

  // The attack page's address for a case.
  static std::string attack(const std::string& name, const std::string& mode, const std::string& target,
                            int after_ms = 0, const httplib::Params& more = {}) {
    httplib::Params params = {{"case", name}, {"mode", mode}, {"target", target}, {"after", std::to_string(after_ms)}};
    params.insert(more.begin(), more.end());
    return std::string("https://") + kForeignHost + "/attack?" + httplib::detail::params_to_query_str(params);
  }
  bool reported(const std::string& what) {
    std::lock_guard lock(mutex_);
    return reports_.contains(what);
  }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> reports_;
};

// The shell's visible X windows.
std::set<std::string> shell_windows(pid_t shell) {
  std::set<std::string> ids;
  std::istringstream out(
      testkit::run_child({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell)}, {}, 10s).out);
  for (std::string id; out >> id;) ids.insert(id);
  return ids;
}

std::string window_name(const std::string& id) {
  auto name = testkit::run_child({"xdotool", "getwindowname", id}, {}, 10s).out;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}


// Clicks the middle of the home view's frame with the real pointer: the
// frame's place in the page, the main window's on the screen.
std::string click_home_frame(WebDriver& driver, pid_t shell) {
  const json rect = driver.execute(std::string("const r = document.querySelector('") + kHomeFrame +
                                   "').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
  std::string id;
  for (const auto& w : shell_windows(shell))
    if (window_name(w) == "Ardent英雄") id = w;
  if (id.empty() || !rect.is_array() || rect.size() != 4) return "no main window or frame: " + rect.dump();
  std::istringstream geometry(testkit::run_child({"xdotool", "getwindowgeometry", "--shell", id}, {}, 10s).out);
  int x = -1, y = -1;
  for (std::string line; std::getline(geometry, line);) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
  }
  if (x < 0 || y < 0) return "no window geometry";
  const int at_x = x + static_cast<int>(rect[0].get<double>() + rect[2].get<double>() / 2);
  const int at_y = y + static_cast<int>(rect[1].get<double>() + rect[3].get<double>() / 2);
  testkit::run_child({"xdotool", "mousemove", std::to_string(at_x), std::to_string(at_y)}, {}, 10s);
  std::this_thread::sleep_for(300ms);
  const auto clicked = testkit::run_child({"xdotool", "click", "1"}, {}, 10s);
  if (clicked.exit_code != 0) return "xdotool click: " + clicked.err;
  return fmt::format("clicked at {},{} (window {} at {},{}; frame {})", at_x, at_y, id, x, y, rect.dump());
}

// The engine's processes the shell started: pid and name.
std::vector<std::pair<pid_t, std::string>> engine_processes(pid_t shell) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string comm = road::slurp(entry.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comm.starts_with("WebKit")) continue;
    // The parent chain leads to the shell (through the sandbox's bwrap).
    pid_t pid = std::stoi(name);
    for (int depth = 0; pid > 1 && depth < 8; ++depth) {
      const std::string stat = road::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      rest >> state >> pid;
      if (pid == shell) {
        out.emplace_back(std::stoi(name), comm);
        break;
      }
    }
  }
  return out;
}

std::string link_of(const fs::path& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

class RoadIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inspector_ = free_port();
    road_ = std::make_unique<Road>(work_.path() / "road", built_programs(), inspector_);
    driver_ = std::make_unique<WebDriver>(inspector_, work_.path() / "webdriver.out");
    const char* dir = std::getenv("VORNW_ROAD_SCREENSHOT_DIR");
    steps_ = std::make_unique<RoadSteps>(*driver_, dir && *dir ? fs::path(dir) / "isolation" : fs::path());
  }
  void TearDown() override {
    steps_.reset();
    driver_.reset();
    if (road_) road_->stop();
  }

  // The launcher's road up to the signed-in home view, whose frame shows the
  // official home page and whose content counts as ready.
  // The foreign site, named in the road's private network.
  void serve_foreign_site(std::unique_ptr<ForeignSite>& foreign) {
    ASSERT_TRUE(road_->name_host(kForeignHost, kForeignAddress));
    ASSERT_NO_THROW(foreign = std::make_unique<ForeignSite>(work_.path() / "foreign",
                                                            road_->services().ca_file().parent_path()));
  }

  void sign_in_to_home() {
    road_->start_launcher();
    ASSERT_TRUE(road_->wait_for_log(kPageLoading, 180s)) << road_->launcher_log();
    ASSERT_NO_THROW(driver_->open_session(180s)) << road_->launcher_log();
    ASSERT_TRUE(steps_->sign_in(road_->username(), road_->password())) << steps_->failure();
    ASSERT_TRUE(steps_->wait_for_home_page(testkit::kHomePageHeading, 60s)) << steps_->failure();
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& line : road_->shell_log())
            if (line.value("message", "").ends_with(kHomeReady)) return true;
          return false;
        },
        30s))
        << log_tail(*road_, 40);
  }

  // Waits until the shell has written no log line for a few seconds (the
  // home view's own work after its start is over).
  bool wait_quiet() {
    std::size_t lines = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
          const auto now = road_->shell_log().size();
          if (now != lines) {
            lines = now;
            quiet_since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - quiet_since > 5s;
        },
        90s);
  }

  testkit::TempDir work_;
  int inspector_ = 0;
  std::unique_ptr<Road> road_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<RoadSteps> steps_;
};

// The home page's foreign frame frames the front end's entry page and its
// QQ sign-in route (with a query), and sends the window's top frame to that
// route. The framed pages stay empty and call nothing: the shell's log gets
// no line, the account SDK no request, no window opens (no QQ sign-in
// window), and the top frame stays on the home view.
TEST_F(RoadIsolationTest, AForeignFrameInTheHomeViewNeitherRunsTheFrontEndNorMovesTheTopFrame) {
  if (!road_->serves_home_page()) GTEST_SKIP() << "no private network namespace for the official home page here";
  std::unique_ptr<ForeignSite> foreign;
  ASSERT_NO_FATAL_FAILURE(serve_foreign_site(foreign));
  sign_in_to_home();
  if (HasFatalFailure()) return;

  struct Case {
    const char* name;
    const char* mode;
    const char* target;
  };
  const Case cases[] = {
      {"entry", "frame", "vornw://localhost/index.html"},
      {"qq", "frame", "vornw://localhost/login/qr?provider=qq"},
      {"top", "top", "vornw://localhost/login/qr?provider=qq"},
  };
  json home_page = {{"frames", json::array()}};
  for (const auto& c : cases)
    home_page["frames"].push_back(ForeignSite::attack(c.name, c.mode, c.target, std::string(c.mode) == "top" ? 6000 : 0));

  // What the shell has done up to now, once the home view's own work after
  // its start is over (no line for a few seconds); then the home view's
  // frame shows the home page again, now with its foreign frames.
  ASSERT_TRUE(wait_quiet()) << log_tail(*road_, 20);
  const std::string top_before = driver_->url();
  const auto shell = road_->shell_pid();
  ASSERT_TRUE(shell.has_value());
  const auto windows_before = shell_windows(*shell);
  const auto log_before = road_->shell_log().size();
  const auto sdk_before = road_->services().journal("account_sdk").size();
  json scenario = road_->services_scenario();
  scenario["home_page"] = home_page;
  road_->services().set_scenario(scenario);
  driver_->execute("const f = document.querySelector('" + std::string(kHomeFrame) + "'); f.src = f.src; return 1;");

  EXPECT_TRUE(wait_until([&] { return foreign->reported("entry:loaded") && foreign->reported("qq:loaded"); }, 60s))
      << "the foreign frames did not load their frames";
  EXPECT_TRUE(wait_until([&] { return foreign->reported("top:sent"); }, 60s)) << "the top frame was never sent";
  // What a framed front end or a moved top frame would do takes far less.
  std::this_thread::sleep_for(10s);

  // The framed documents, as WebDriver sees them.
  json framed = json::object();
  for (std::size_t i = 0; i < 2; ++i) {
    framed[cases[i].name] = driver_->execute_in_frame(
        {kHomeFrame, "iframe.third-party:nth-of-type(" + std::to_string(i + 1) + ")", "iframe"},
        "return { href: location.href, text: document.body ? document.body.innerText : '', "
        "host: typeof window.__VORNW_HOST__ };");
  }

  EXPECT_EQ(driver_->url(), top_before) << "the top frame was moved";
  const auto log = road_->shell_log();
  std::string written;
  for (std::size_t i = log_before; i < log.size(); ++i) written += log[i].dump() + "\n";
  EXPECT_EQ(written, "") << "lines written after the attack began";
  const auto sdk = road_->services().journal("account_sdk");
  EXPECT_EQ(sdk.size(), sdk_before) << "the account SDK was called: " << sdk.back().dump();
  std::vector<std::string> opened;
  for (const auto& id : shell_windows(*shell))
    if (!windows_before.contains(id)) opened.push_back(window_name(id));
  EXPECT_EQ(opened, std::vector<std::string>{}) << "windows opened";
  for (const auto& c : {cases[0], cases[1]}) {
    SCOPED_TRACE(c.name);
    const json& f = framed[c.name];
    EXPECT_TRUE(f.is_null() || (f.value("text", "").empty() && !f.value("href", "").starts_with("vornw:")))
        << f.dump();
  }
  steps_->shot("foreign-frames");
}

// The home page is the attacker, in the home view's frame itself: it steps
// the window's history, sends its own frame to the front end's QQ sign-in
// route, and takes real clicks of the player that send the window to a
// loopback page, an empty page and a foreign site (asking for new windows
// too). The front end stays on its home view and runs nowhere else; a click
// starts the system browser at most once, and the home page's own link opens
// there on a click.
TEST_F(RoadIsolationTest, TheHomePageNeitherStepsNorMovesNorFramesTheFrontEnd) {
  if (!road_->serves_home_page()) GTEST_SKIP() << "no private network namespace for the official home page here";
  std::unique_ptr<ForeignSite> foreign;
  ASSERT_NO_FATAL_FAILURE(serve_foreign_site(foreign));
  sign_in_to_home();
  if (HasFatalFailure()) return;
  // The first look for an installed client finds none: its dialog, over the
  // home view, is closed, so that the player's clicks reach the home page.
  if (driver_->find("[role='dialog']", "未发现历史客户端", 30s))
    driver_->execute("document.querySelector(\"[role='dialog'] button.vw-modal-close\").click(); return 1;");
  ASSERT_TRUE(wait_quiet()) << log_tail(*road_, 20);
  ASSERT_EQ(driver_->execute("return document.querySelectorAll(\"[role='dialog']\").length;"), json(0));
  const std::string top_before = driver_->url();
  const auto shell = road_->shell_pid();
  ASSERT_TRUE(shell.has_value());
  const auto windows_before = shell_windows(*shell);
  const auto sdk_before = road_->services().journal("account_sdk").size();
  auto home_shown = [&] {
    return driver_->execute(std::string("return !!document.querySelector('") + kHomeFrame + "');") == json(true);
  };
  // The home frame shows the page without a new entry in the window's history.
  auto show = [&](const std::string& name, const std::string& url) {
    driver_->execute(std::string("document.querySelector('") + kHomeFrame + "').contentWindow.location.replace(" +
                     json(url).dump() + "); return 1;");
    return wait_until([&] { return foreign->reported(name + ":ready"); }, 30s);
  };

  {
    SCOPED_TRACE("the home page sends its own frame to the front end's QQ sign-in route");
    const auto log_before = road_->shell_log().size();
    ASSERT_TRUE(show("self", ForeignSite::attack("self", "self", "vornw://localhost/login/qr?provider=qq")));
    // What a front end booted in the frame would do takes far less.
    std::this_thread::sleep_for(8s);
    const json framed = driver_->execute_in_frame(
        {kHomeFrame}, "return { href: location.href, host: typeof window.__VORNW_HOST__ };");
    EXPECT_TRUE(framed.is_null() || !framed.value("href", "").starts_with("vornw:")) << framed.dump();
    const auto log = road_->shell_log();
    std::string written;
    for (std::size_t i = log_before; i < log.size(); ++i) written += log[i].dump() + "\n";
    EXPECT_EQ(written, "") << "lines written by a front end in the frame";
    const auto sdk = road_->services().journal("account_sdk");
    EXPECT_EQ(sdk.size(), sdk_before) << "the account SDK was called: " << sdk.back().dump();
    EXPECT_EQ(driver_->url(), top_before);
    EXPECT_TRUE(home_shown());
  }

  struct Click {
    const char* name;
    std::string target;
    int pops;
  };
  const Click clicks[] = {
      {"loopback", road_->services().http_url("/"), 0},
      {"blank", "about:blank", 0},
      {"foreign", std::string("https://") + kForeignHost + "/landing", 5},
  };
  for (const auto& c : clicks) {
    SCOPED_TRACE(std::string("a click that sends the window to ") + c.name);
    const auto starts_before = road_->browser_starts().size();
    ASSERT_TRUE(show(c.name, ForeignSite::attack(c.name, "click", c.target, 0,
                                                 {{"pops", std::to_string(c.pops)},
                                                  {"popup", "https://ardent.vornw.com/popup"}})));
    const std::string click = click_home_frame(*driver_, *shell);
    ASSERT_TRUE(click.starts_with("clicked")) << click;
    EXPECT_TRUE(wait_until([&] { return foreign->reported(std::string(c.name) + ":clicked"); }, 10s))
        << "the click did not reach the home page: " << click;
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(driver_->url(), top_before) << "the window was moved";
    EXPECT_TRUE(home_shown());
    const auto starts = road_->browser_starts();
    EXPECT_LE(starts.size() - starts_before, 1u) << "the browser started more than once for one click";
  }
  {
    SCOPED_TRACE("the home page's own link");
    // The official home page again, with one link of its own over the whole frame.
    const std::string news = "https://ardent.vornw.com/news?from=home";
    driver_->execute(std::string("const f = document.querySelector('") + kHomeFrame +
                     "'); f.contentWindow.location.replace(f.src); return 1;");
    ASSERT_TRUE(wait_until(
        [&] {
          const json shown = driver_->execute_in_frame(
              {kHomeFrame}, "return location.hostname + ':' + (document.querySelector('h1') ? 'home' : '');");
          return shown == json("ardent.vornw.com:home");
        },
        30s));
    driver_->execute_in_frame({kHomeFrame}, "const a = document.createElement('a'); a.href = " + json(news).dump() +
                                                "; a.textContent = 'news'; a.style.cssText = "
                                                "'position:fixed;inset:0;display:block'; document.body.appendChild(a); "
                                                "return 1;");
    const auto starts_before = road_->browser_starts().size();
    const std::string click = click_home_frame(*driver_, *shell);
    ASSERT_TRUE(click.starts_with("clicked")) << click;
    EXPECT_TRUE(wait_until([&] { return road_->browser_starts().size() > starts_before; }, 10s)) << click;
    std::this_thread::sleep_for(1s);
    const auto starts = road_->browser_starts();
    EXPECT_EQ(std::vector<std::string>(starts.begin() + static_cast<std::ptrdiff_t>(starts_before), starts.end()),
              std::vector<std::string>{news});
    EXPECT_EQ(driver_->url(), top_before);
  }
  {
    SCOPED_TRACE("history.back() to the window's first entry");
    ASSERT_TRUE(show("back", ForeignSite::attack("back", "back", "")));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(driver_->url(), top_before);
    EXPECT_TRUE(home_shown()) << "the front end left its home view";
  }
  std::vector<std::string> opened;
  for (const auto& id : shell_windows(*shell))
    if (!windows_before.contains(id)) opened.push_back(window_name(id));
  EXPECT_EQ(opened, std::vector<std::string>{}) << "windows opened";
  steps_->shot("home-page-attacks");
}

// The engine's processes of the signed-in shell, which render the front end
// and the remote home page: none was given a secret setting, and each web
// process runs in a mount namespace of its own where none of root's files
// (the program folder, ProgramData, the sandbox, root's home) exist, while
// the web-process extension stays there.
TEST_F(RoadIsolationTest, TheWebProcessesHoldNoSecretSettingAndSeeNoneOfRootsFiles) {
  // A file of root's home and one of ProgramData, beside the program folder's own.
  const fs::path home_file = road_->root() / "data" / "home" / "notes.txt";
  const fs::path data_file = road_->program_data() / "Vorn.net" / "Vornnet.db";
  fs::create_directories(data_file.parent_path());
  std::ofstream(home_file) << "root's own\n";
  if (!fs::exists(data_file)) std::ofstream(data_file) << "[VornNet]\n";
  sign_in_to_home();
  if (HasFatalFailure()) return;
  const auto shell = road_->shell_pid();
  ASSERT_TRUE(shell.has_value());
  const auto processes = engine_processes(*shell);
  std::set<std::string> kinds;
  for (const auto& [pid, name] : processes) kinds.insert(name);
  EXPECT_TRUE(kinds.contains("WebKitWebProces")) << processes.size();
  EXPECT_TRUE(kinds.contains("WebKitNetworkPr")) << processes.size();
  const auto env = road_->environment();
  for (const auto& [pid, name] : processes) {
    SCOPED_TRACE(fmt::format("{} {}", name, pid));
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::istringstream entries(road::slurp(proc / "environ"));
    std::vector<std::string> secrets;
    for (std::string entry; std::getline(entries, entry, '\0');)
      for (std::string_view secret : platform::kSecretSettings)
        if (entry.starts_with(std::string(secret) + "=")) secrets.push_back(entry.substr(0, secret.size()));
    EXPECT_EQ(secrets, std::vector<std::string>{});
    EXPECT_TRUE(env.contains("VORNW_SDK_SIGNING_KEY")) << "the road gives the shell its keys";
    if (name != "WebKitWebProces") continue;
    EXPECT_NE(link_of(proc / "ns" / "mnt"), link_of(fs::path("/proc") / std::to_string(*shell) / "ns" / "mnt"));
    const fs::path root = proc / "root";
    for (const fs::path& path : {road_->program() / "Vorn.newnet.exe", road_->program() / "linknode.cfg",
                                 data_file, road_->log_dir(), home_file}) {
      std::error_code ec;
      std::string seen;
      if (fs::is_directory(root / path.relative_path(), ec))
        for (fs::recursive_directory_iterator it(root / path.relative_path(), ec), end; !ec && it != end; it.increment(ec))
          seen += it->path().string() + "\n";
      EXPECT_FALSE(fs::exists(root / path.relative_path(), ec)) << path << "\n" << seen;
    }
    // Of the web view's data folder (the pages' storage: the sealed tickets
    // and their key) the engine shows only its media-keys folder.
    std::error_code ec;
    const fs::path data = road_->program() / "cache" / "webview";
    std::vector<std::string> stored;
    for (fs::recursive_directory_iterator it(root / road_->program().relative_path() / "cache", ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string inside = "/" + it->path().lexically_relative(root).string();
      if (inside != data.string() && !inside.starts_with((data / "mediakeys").string())) stored.push_back(inside);
    }
    EXPECT_EQ(stored, std::vector<std::string>{});
    EXPECT_TRUE(!fs::exists(root / "root", ec) || fs::is_empty(root / "root", ec)) << "root's home";
    EXPECT_TRUE(fs::exists(root / (road_->program() / "webext").relative_path(), ec)) << "the extension's folder";
  }
}

// After a real sign-in the web view's data folder holds the page's local
// storage and IndexedDB (the sealed tickets and their key), and nothing in it
// is open to anyone but its owner, though the folder was left wider by an
// earlier run.
TEST_F(RoadIsolationTest, AfterASignInTheWebViewDataIsTheOwnersAlone) {
  const fs::path data = road_->program() / "cache" / "webview";
  fs::create_directories(data / "left");
  std::ofstream(data / "left" / "old.sqlite3") << "kept";
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "left").c_str(), 0777);
  ::chmod((data / "left" / "old.sqlite3").c_str(), 0644);
  sign_in_to_home();
  if (HasFatalFailure()) return;

  // The engine writes its storage a moment after the page did.
  auto stored = [&](const std::string& kind) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(data, error), end; !error && it != end; it.increment(error)) {
      std::string path = it->path().string();
      std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
      if (it->is_regular_file() && path.find(kind) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until([&] { return stored("indexeddb") && stored("localstorage"); }, 30s))
      << "no IndexedDB or local storage under " << data;

  std::vector<std::string> open_to_others;
  int files = 0;
  auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const unsigned mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) ++files;
    const bool sealed = S_ISDIR(st.st_mode) ? mode == 0700 : (mode & 077) == 0;
    if (!sealed) open_to_others.push_back(fmt::format("{:o} {}", mode, path.string()));
  };
  check(data);
  std::error_code error;
  for (fs::recursive_directory_iterator it(data, error), end; !error && it != end; it.increment(error))
    check(it->path());
  EXPECT_GT(files, 2);
  EXPECT_EQ(open_to_others, std::vector<std::string>{});
  EXPECT_EQ(road::slurp(data / "left" / "old.sqlite3"), "kept");
}

}  // namespace
}  // namespace vornw::road
