// The whole road with a large game package, beside the peer tools in the same
// run, and the shell's idle memory on the home view beside a bare WebKitGTK
// window showing the same page on the same display.
//
//   bench_road [--mib N] [--rounds N] [--settle-s N] [--dir FOLDER] [--shots FOLDER] [--keep 1]
//
// Each figure is the median of the rounds (3 unless --rounds says); the road
// and the peers take turns going first, each on a synced disk without the
// other's output, and the bare window is measured after the shell in one
// round and before it in the next.
//
// The sandbox is a new folder FOLDER/vornw-bench-road-XXXXXX of this run
// alone (runs side by side never meet); --keep 1 leaves it after the run.
//
// The road: the launcher starts in its sandbox, updates the platform and
// starts the shell; the page is driven through WebDriver (sign-in, then the
// dock: download without a pause, verification, installation, the game's
// update, start) until the game double starts. The package (a client tree
// with N MiB of bytes that do not compress, zipped by the zip tool) comes
// from the download CDN double in a private network namespace (root). The
// peer: `curl -o` of the same package from the same CDN double over the same
// TLS, `md5sum` of it and `unzip -q` into a folder, one after another.
//
// The dock installs into the shell's install folder (the road's sandbox); a
// page that cannot ask the shell falls back to its built-in folder under
// /opt/VornGame. The bench gives itself a mount namespace where that folder
// lies in its sandbox too (root), so that the machine's own /opt stays as it is.
//
// Memory: once signed in, the shell rests on the home view for --settle-s
// seconds, then the anonymous memory of the shell and its WebKit processes is
// read from /proc/<pid>/smaps_rollup; the rest is not counted in the road's
// time. The bare window shows the same page on the same route, at the same
// size, its markup rendered by React (a script built with the front end's
// toolchain, bare_page/), under the same conditions: its home frame loads the
// same remote home page from the same double over the same TLS (so its
// network process holds the system's trusted roots as the shell's does), and
// its engine runs as the shell's does (web processes in the engine's
// sandbox, no page cache).
//
// Needs a display; without one it runs itself under Xvfb.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "bench/bench_display.h"
#include "bench/bench_report.h"
#include "shell/game_delivery/cdn.h"
#include "tests/e2e/road/road.h"
#include "tests/e2e/road/road_steps.h"
#include "tests/e2e/road/webdriver.h"

namespace {

namespace fs = std::filesystem;
namespace road = vornw::road;
using vornw::bench::process_tree;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPageLoading = "共享设备号初始化成功，开始加载主界面。";
constexpr const char* kShellStarted = "桌面客户端启动，文件日志已初始化。";
constexpr const char* kHomeReady = "主页内容已加载，准备调度本地客户端扫描";
constexpr const char* kHomeRoute = "/home";
// The page as rendered, without its scripts (they need the shell's host), for
// the bare window: the body's markup goes into a template that the bare
// page's React script (bare_page/main.tsx) renders as React elements. The
// home frame keeps its address: the bare window frames the same remote home
// page, over the same TLS, from the same double as the shell.
constexpr const char* kRenderedPage =
    "const page = document.documentElement.cloneNode(true);"
    "page.querySelectorAll('script, link[rel=modulepreload]').forEach((e) => e.remove());"
    "const body = page.querySelector('body');"
    "const markup = document.createElement('template');"
    "markup.id = 'vornw-bare-markup';"
    "markup.innerHTML = body.innerHTML;"
    "body.innerHTML = '';"
    "const root = document.createElement('div');"
    "root.id = 'vornw-bare-root';"
    "const script = document.createElement('script');"
    "script.type = 'module';"
    "script.src = '/bare-page/main.js';"
    "body.append(markup, root, script);"
    "return '<!DOCTYPE html>' + page.outerHTML;";
// The page's built-in install folder lies under this one.
constexpr const char* kGameRoot = "/opt/VornGame";

// A mount namespace of this process and its children where kGameRoot is a
// folder of the sandbox, so that the road's install stays inside it and
// nothing of the machine's own folders changes. False when not allowed.
bool enter_private_game_root(const fs::path& sandbox) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // A small tmpfs over /opt holds the mount point, so that the machine's /opt stays as it is.
  if (::mount("tmpfs", "/opt", "tmpfs", 0, "size=1m,mode=0755") != 0) return false;
  std::error_code error;
  fs::create_directories(kGameRoot, error);
  fs::create_directories(sandbox, error);
  return !error && ::mount(sandbox.c_str(), kGameRoot, nullptr, MS_BIND, nullptr) == 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The shell log's created_at ("YYYY-MM-DDTHH:MM:SS.mmmZ") as a system time.
std::optional<std::chrono::system_clock::time_point> log_time(const road::json& line) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (std::sscanf(line.value("created_at", "").c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
    return std::nullopt;
  const std::chrono::sys_days day = std::chrono::year{y} / mo / d;
  return std::chrono::system_clock::time_point(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// When the shell first logged `message`, in seconds since `wall_start`.
std::optional<double> logged_at(const road::Road& run, const char* message,
                                std::chrono::system_clock::time_point wall_start) {
  for (const auto& line : run.shell_log()) {
    // The front end's lines carry their tag before the text.
    if (!line.value("message", "").ends_with(message)) continue;
    if (auto when = log_time(line)) return std::chrono::duration<double>(*when - wall_start).count();
  }
  return std::nullopt;
}

// The waits the road takes because the product prescribes them, not because
// it is slow: each is printed as a fixed delay and counted apart.
struct FixedDelay {
  const char* name;
  double seconds;
};
constexpr FixedDelay kFixedDelays[] = {
    {"launcher dialog's wait after its first report", 0.200},
    {"launcher's wait before the version check", 0.500},
    // The install copy of the launcher opens the same dialog, hidden, and
    // waits the same after its first report.
    {"install copy's dialog wait after its first report", 0.200},
    {"launcher's wait after the temporary files' clean-up", 0.500},
    {"home view's scan 3,000 ms after the home is ready", 3.000},
    {"delivery run's wait after the task is prepared", 0.350},
    // The version check and the hot update read the updater's channel at its
    // start, before the updater can have answered, then sleep their poll
    // interval: the answer is read after one whole interval.
    {"version check's poll while the updater runs", 0.120},
    {"hot update's pause after a poll that found nothing", 0.150},
    {"hot update's wait for a late companion-package message", 0.500},
};

struct Memory {
  double anonymous_mb = 0;             // anonymous private pages: the heaps and stacks of the processes themselves
  double pss_mb = 0;
  std::vector<std::string> processes;  // "name anonymous pss" of each
};

// The anonymous memory of a process and its descendants (the Anonymous line
// of smaps_rollup: the pages of their heaps, stacks and written private
// mappings), and their PSS. PSS splits each shared page among every process
// of the machine that maps it, so it falls as other WebKit programs run
// beside and rises as they end; the anonymous pages are each process's own.
Memory proportional_set(pid_t pid) {
  Memory memory;
  for (pid_t p : process_tree(pid)) {
    const fs::path proc = fs::path("/proc") / std::to_string(p);
    std::istringstream rollup(road::slurp(proc / "smaps_rollup"));
    long pss = 0, anonymous = 0;
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) pss = std::atol(line.c_str() + 4);
      if (line.starts_with("Anonymous:")) anonymous = std::atol(line.c_str() + 10);
    }
    std::string name = road::slurp(proc / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    memory.pss_mb += pss / 1024.0;
    memory.anonymous_mb += anonymous / 1024.0;
    char row[128];
    std::snprintf(row, sizeof row, "%-16s anonymous %6.1f MB  PSS %6.1f MB", name.c_str(), anonymous / 1024.0,
                  pss / 1024.0);
    memory.processes.emplace_back(row);
  }
  return memory;
}

void print_memory(const char* who, const Memory& memory) {
  std::printf("  %s: anonymous %.1f MB (PSS %.1f MB)\n", who, memory.anonymous_mb, memory.pss_mb);
  for (const auto& row : memory.processes) std::printf("    %s\n", row.c_str());
}

// The peer tools on the road's package; the sum of their times, or nullopt.
std::optional<double> run_peers(const road::Road& run, const fs::path& work) {
  const vornw::shell::CdnSettings cdn{{"127.0.0.2/", "127.0.0.3/", "127.0.0.4/"}, std::string(road::kCdnSalt)};
  const std::string url = vornw::shell::sign_download_url(cdn, std::string("https://127.0.0.2/") + road::kPackageName);
  const fs::path copy = work / "peer.zip";
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"curl -o", {"curl", "--silent", "--fail", "--cacert", run.cdn_ca_bundle().string(), "-o", copy.string(), url}},
      {"md5sum", {"md5sum", copy.string()}},
      {"unzip -q", {"unzip", "-q", "-o", copy.string(), "-d", (work / "peer-install").string()}}};
  double total = 0;
  for (const auto& [name, command] : steps) {
    const auto start = Clock::now();
    if (vornw::testing::run(command).exit_code != 0) {
      std::printf("a peer tool failed: %s\n", name.c_str());
      return std::nullopt;
    }
    const double took = seconds(Clock::now() - start);
    std::printf("  peer %-10s %8.3f s\n", name.c_str(), took);
    total += took;
  }
  return total;
}

// Notes the moment the game double journals its start in one of the folders.
class GameStartWatch {
 public:
  explicit GameStartWatch(std::vector<fs::path> journals)
      : journals_(std::move(journals)), thread_([this] {
          while (!stop_) {
            for (const auto& journal : journals_) {
              for (const auto& line : road::json_lines(journal)) {
                if (line.value("event", "") == "start") {
                  at_ = Clock::now();
                  return;
                }
              }
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~GameStartWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // When the game started (valid once `started()` after the watch ended).
  std::optional<Clock::time_point> started() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return at_;
  }

 private:
  std::vector<fs::path> journals_;
  std::atomic<bool> stop_{false};
  std::optional<Clock::time_point> at_;
  std::thread thread_;
};

// The environment of a bare window: the road's display settings, its own home.
std::map<std::string, std::string> bare_environment(const fs::path& home, int inspector) {
  return {{"HOME", home.string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"NO_AT_BRIDGE", "1"},
          {"GDK_BACKEND", "x11"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)}};
}

// The bare window on the home route showing `page`, `size` big: its memory once settled, or nullopt.
// Every command a WebDriver client sends runs in the page's web process and
// leaves its script and garbage there: the bare window's page is sent as
// many looks as the shell's page was sent before it was measured
// (`commands`), so that the driver weighs the same on both.
std::optional<Memory> measure_bare(const fs::path& work, const fs::path& shots, int settle_s, const fs::path& page,
                                   std::pair<int, int> size, std::size_t commands) {
  const fs::path home = work / "bare-home";
  fs::create_directories(home);
  const int inspector = road::free_port();
  const pid_t pid = road::spawn_program({VORNW_BENCH_BARE_HOME, (work / "bare-dist").string(), kHomeRoute, page.string(),
                                         std::to_string(size.first), std::to_string(size.second)},
                                        bare_environment(home, inspector), work, work / "bare.out");
  std::optional<Memory> memory;
  try {
    road::WebDriver driver(inspector, work / "bare-webdriver.out");
    driver.open_session(60s);
    road::RoadSteps steps(driver, shots);
    const auto end = Clock::now() + 60s;
    while (driver.execute("return document.readyState;") != "complete" && Clock::now() < end)
      std::this_thread::sleep_for(100ms);
    // The looks of the shell's road: the step's look for a dock target.
    while (driver.session_commands() < commands)
      (void)driver.find_any({{"button.launcher-dock-primary:not([disabled])", "开始游戏"}}, 0ms);
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    steps.shot("bare-window-home");
    std::printf("  bare window at %s: %s\n", driver.url().c_str(), driver.page_text().substr(0, 120).c_str());
    memory = proportional_set(pid);
  } catch (const std::exception& error) {
    std::printf("the bare window's page did not answer: %s\n", error.what());
  }
  for (pid_t p : process_tree(pid)) ::kill(p, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return memory;
}

constexpr std::pair<const char*, const char*> kStages[] = {{"launcher start", "shell started"},
                                                          {"shell started", "sign-in-page"},
                                                          {"signed-in", "home ready"},
                                                          {"home ready", "dock offer"},
                                                          {"download", "installed"},
                                                          {"installed", "game start"}};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One round's figures.
struct RoundFigures {
  double ours = 0;
  double peer = 0;
  std::map<std::string, double> stages;  // "from to to" -> seconds
  Memory memory;
  std::pair<int, int> size;
  Memory bare;  // the bare window's, measured in the same round
  std::size_t commands = 0;  // the WebDriver commands the shell's page was sent before it was measured
};

}  // namespace

int main(int argc, char** argv) {
  if (!vornw::bench::ensure_display(argc, argv, VORNW_WITH_DISPLAY)) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t mib = std::getenv("VORNW_BENCH_QUICK") ? 64 : 1024;
  int settle_s = 5;
  fs::path dir = fs::temp_directory_path(), shots;
  bool keep = false;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--mib") mib = std::stoul(argv[i + 1]);
    if (key == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    if (key == "--settle-s") settle_s = std::stoi(argv[i + 1]);
    if (key == "--dir") dir = argv[i + 1];
    if (key == "--shots") shots = argv[i + 1];
    if (key == "--keep") keep = std::string(argv[i + 1]) == "1";
  }
  // A folder of this run's own: another run beside it (another build's
  // smoke, a whole scripts/bench) keeps its own, and neither removes what the
  // other's doubles serve.
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  std::string pattern = (dir / "vornw-bench-road-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::printf("cannot make the sandbox under %s\n", dir.c_str());
    return 1;
  }
  const fs::path work = pattern;
  if (keep) std::printf("the sandbox: %s\n", work.c_str());

  if (!enter_private_game_root(work / "VornGame")) {
    std::printf("no private mount namespace for %s here (run as root)\n", kGameRoot);
    return 1;
  }
  // One round: the road (and the shell's memory at rest on the home view)
  // and the peers, in the given order, and the bare window while the road's
  // doubles serve the home frame: before the road when the peers go first
  // (on the page and size of the round before), else after it.
  const fs::path home_page = work / "home.html";
  const auto one_round = [&](int round, bool peers_first, std::pair<int, int> bare_size,
                             std::size_t bare_commands) -> std::optional<RoundFigures> {
    try {
      const int inspector = road::free_port();
      std::printf("Making the road's %zu MiB game package\n", mib);
      road::Road run(work / ("road-" + std::to_string(round)), road::built_programs(), inspector,
                     road::PackageOptions{mib, false});
      if (!run.serves_game_package()) {
        std::printf("no private network namespace for the download CDN double here (run as root)\n");
        return std::nullopt;
      }
      // Each side starts on a disk whose write-back is done and without the
      // other side's output; the peers go first in every other round.
      const auto clean_peers = [&] {
        fs::remove_all(work / "peer-install");
        fs::remove(work / "peer.zip");
        ::sync();
      };
      std::optional<double> peer;
      if (peers_first) {
        std::printf("Peers on the %zu MiB package\n", mib);
        clean_peers();
        peer = run_peers(run, work);
        if (!peer) return std::nullopt;
      }
      clean_peers();
      std::optional<Memory> bare;
      if (peers_first) {
        bare = measure_bare(work, shots, settle_s, home_page, bare_size, bare_commands);
        if (!bare) return std::nullopt;
      }

      road::WebDriver driver(inspector, work / "webdriver.out");
      // Every wait of the steps adds to the road's time: the page and the log
      // are looked at often.
      driver.set_poll_interval(std::chrono::milliseconds(20));
      run.set_log_poll_interval(std::chrono::milliseconds(20));
      road::RoadSteps steps(driver, shots);
      steps.set_pause(false);
      GameStartWatch game({fs::path(kGameRoot) / "ArdentHero" / "Ardent.journal.jsonl",
                           run.install_dir() / "Ardent.journal.jsonl"});
      const auto start = Clock::now();
      const auto wall_start = std::chrono::system_clock::now();
      run.start_launcher();
      if (!run.wait_for_log(kPageLoading, 180s)) {
        std::printf("the shell's page never loaded; see %s\n", run.root().c_str());
        return std::nullopt;
      }
      driver.open_session(60s);
      if (!steps.sign_in(run.username(), run.password())) {
        std::printf("the sign-in failed: %s\n", steps.failure().c_str());
        return std::nullopt;
      }
      // At rest on the home view, where the dock waits for the download's
      // click: the shell's memory, its window's size and its rendered page,
      // outside the road's time.
      Clock::time_point rest{};
      Clock::duration resting{};
      std::optional<Memory> shell_memory;
      std::size_t commands = 0;
      std::pair<int, int> size{900, 500};
      steps.set_before_download([&] {
        rest = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        steps.shot("shell-home");
        commands = driver.session_commands();
        if (auto shell = run.shell_pid()) shell_memory = proportional_set(*shell);
        const auto inner = driver.execute("return [window.innerWidth, window.innerHeight];");
        size = {inner.at(0).get<int>(), inner.at(1).get<int>()};
        std::ofstream(home_page) << driver.execute(kRenderedPage).get<std::string>();
        resting = Clock::now() - rest;
      });
      // The delivery task's end, as the shell logs it: the dock is done then.
      steps.set_task_ended([&] {
        for (const auto& line : run.shell_log()) {
          if (line.value("category", "") != "delivery.task" || !line.contains("details")) continue;
          const auto& task = line["details"].value("task", road::json::object());
          if (task.value("status", "") == "completed") return true;
        }
        return false;
      });
      const bool whole = steps.run_dock([&] { return run.wait_game_running(std::chrono::seconds(120)); },
                                        [&] { std::ofstream(run.game_stop_file()) << "stop"; });
      const auto game_start = game.started();
      if (!whole) {
        // A step after the game's start does not change the figures: it is
        // shown, and the road test answers for it.
        std::printf("the dock's road failed%s: %s\n", game_start ? " after the game's start" : "",
                    steps.failure().c_str());
        if (!game_start) return std::nullopt;
      }
      if (!shell_memory) {
        std::printf("no shell ran on the home view\n");
        return std::nullopt;
      }
      if (!game_start) {
        std::printf("the game double never journalled its start\n");
        return std::nullopt;
      }
      const double ours = seconds(*game_start - start - resting);
      std::printf("Road of a %zu MiB package, the launcher's start to the game's start\n", mib);
      // Where the time goes: up to the sign-in form, from the sign-in to the
      // dock's offer, the delivery itself, and from the install to the game.
      std::map<std::string, double> at;
      for (const auto& [name, when] : steps.steps()) {
        const bool at_rest = when > rest && when <= rest + resting;
        at.emplace(name, seconds(when - start - (when > rest + resting ? resting : Clock::duration{})));
        std::printf("  %-20s at %8.3f s%s\n", name.c_str(), at[name], at_rest ? " (at rest)" : "");
      }
      std::printf("  game started    at %8.3f s (%.3f s at rest on the home view not counted)\n", ours,
                  seconds(resting));
      // The stages: the shell log's own times for the shell's start and the
      // home's readiness, the page's steps for the rest.
      if (auto shell = logged_at(run, kShellStarted, wall_start)) at.emplace("shell started", *shell);
      if (auto ready = logged_at(run, kHomeReady, wall_start)) {
        // A home ready after the rest is counted without it.
        const double rest_at = seconds(rest - start);
        at.emplace("home ready", *ready > rest_at ? *ready - seconds(resting) : *ready);
      }
      at.emplace("dock offer", seconds(rest - start));
      at.emplace("game start", ours);
      std::printf("Stages of the road (s)\n");
      at.emplace("launcher start", 0.0);
      for (const auto& [from, to] : kStages) {
        if (!at.count(from) || !at.count(to)) {
          std::printf("  %-34s (not seen)\n", (std::string(from) + " to " + to).c_str());
          continue;
        }
        std::printf("  %-34s %8.3f s\n", (std::string(from) + " to " + to).c_str(), at[to] - at[from]);
      }

      if (!peers_first) {
        // The shell ends and the road's install goes before the peers run
        // (the CDN double serves them until the road stops).
        if (auto shell = run.shell_pid())
          for (pid_t p : process_tree(*shell)) ::kill(p, SIGKILL);
        std::error_code gone;
        fs::remove_all(fs::path(kGameRoot) / "ArdentHero", gone);
        fs::remove_all(run.install_dir(), gone);
        std::printf("Peers on the %zu MiB package\n", mib);
        ::sync();
        peer = run_peers(run, work);
        if (!peer) return std::nullopt;
        clean_peers();
        bare = measure_bare(work, shots, settle_s, home_page, size, commands);
        if (!bare) return std::nullopt;
      }
      run.stop();
      std::map<std::string, double> stage_times;
      for (const auto& [from, to] : kStages)
        if (at.count(from) && at.count(to)) stage_times[std::string(from) + " to " + to] = at[to] - at[from];
      return RoundFigures{ours, *peer, stage_times, *shell_memory, size, *bare, commands};
    } catch (const std::exception& error) {
      std::printf("bench_road: %s\n", error.what());
      return std::nullopt;
    }
  };
  const int code = [&]() -> int {
    // The bare window's files: the front end's build and the bare page's React script.
    {
      std::error_code copied;
      fs::copy(VORNW_BENCH_FRONTEND_DIST, work / "bare-dist", fs::copy_options::recursive, copied);
      if (copied || vornw::testing::run({"node", VORNW_BENCH_BARE_PAGE_BUILD, (work / "bare-dist").string()}).exit_code != 0 ||
          !fs::exists(work / "bare-dist" / "bare-page" / "main.js")) {
        std::printf("the bare page could not be built (node and the front end's npm packages are needed)\n");
        return 1;
      }
    }
    // The road and the peers take turns going first; the bare window is
    // measured after the shell in one round and before it in the next, on the
    // page the shell showed in the round before.
    std::vector<RoundFigures> figures;
    std::vector<Memory> bares;
    for (int round = 0; round < rounds; ++round) {
      const bool flip = round % 2 == 1;
      auto figure = one_round(round, flip, figures.empty() ? std::pair{900, 500} : figures.back().size,
                              figures.empty() ? 0 : figures.back().commands);
      if (!keep) fs::remove_all(work / ("road-" + std::to_string(round)), ignored);
      if (!figure) return 1;
      figures.push_back(*figure);
      std::printf("  WebDriver commands to the shell's page before its memory was read: %zu\n", figure->commands);
      print_memory("shell on the home view", figure->memory);
      print_memory(flip ? "bare WebKitGTK window (before the shell)" : "bare WebKitGTK window (after the shell)",
                   figure->bare);
      bares.push_back(figure->bare);
      std::printf("Round %d: road %.3f s, peers %.3f s (%s first)\n", round + 1, figure->ours, figure->peer,
                  flip ? "peers" : "road");
    }
    std::vector<double> ours_v, peer_v, shell_anon, bare_anon, shell_pss, bare_pss;
    for (const auto& f : figures) {
      ours_v.push_back(f.ours);
      peer_v.push_back(f.peer);
      shell_anon.push_back(f.memory.anonymous_mb);
      shell_pss.push_back(f.memory.pss_mb);
    }
    for (const auto& b : bares) {
      bare_anon.push_back(b.anonymous_mb);
      bare_pss.push_back(b.pss_mb);
    }
    const double ours = median(ours_v);
    const std::optional<double> peer = median(peer_v);
    const std::pair<int, int> size = figures.back().size;
    Memory shell_median, bare_median;
    shell_median.anonymous_mb = median(shell_anon);
    shell_median.pss_mb = median(shell_pss);
    bare_median.anonymous_mb = median(bare_anon);
    bare_median.pss_mb = median(bare_pss);
    const Memory* shell_memory = &shell_median;
    const std::optional<Memory> bare = bare_median;
    std::printf("Road of a %zu MiB package, medians of %d rounds\n", mib, rounds);
    std::printf("Stages of the road (s, medians)\n");
    std::map<std::string, double> stage_medians;
    for (const auto& [from, to] : kStages) {
      const std::string name = std::string(from) + " to " + to;
      std::vector<double> v;
      for (const auto& f : figures)
        if (f.stages.count(name)) v.push_back(f.stages.at(name));
      if (v.empty()) continue;
      stage_medians[name] = median(v);
      std::printf("  %-34s %8.3f s\n", name.c_str(), stage_medians[name]);
    }
    double fixed = 0;
    for (const auto& delay : kFixedDelays) {
      std::printf("  fixed delay: %-52s %6.3f s\n", delay.name, delay.seconds);
      fixed += delay.seconds;
    }
    try {
      std::printf("Idle memory on the home view (%d x %d), %d s after the page settled\n", size.first, size.second,
                  settle_s);
      print_memory("shell (median)", *shell_memory);
      print_memory("bare WebKitGTK window (median)", *bare);

      // The peers do not wait what the product must wait: the road is held
      // against the peers' time plus those delays.
      const double with_delays = *peer + fixed;
      const double road_ratio = ours / with_delays;
      const double memory_ratio = shell_memory->anonymous_mb / bare->anonymous_mb;
      std::printf("  %-52s ours %8.3f  peer %8.3f  ratio %5.2f\n",
                  "launcher to game / curl -o + md5sum + unzip -q (s)", ours, *peer, ours / *peer);
      std::printf("  %-52s ours %8.3f  peer %8.3f  ratio %5.2f  goal <= 1.30 %s\n",
                  "the same / the peers plus the fixed delays (s)", ours, with_delays, road_ratio,
                  road_ratio <= 1.3 ? "met" : "MISSED");
      std::printf("  %-52s ours %8.1f  peer %8.1f  ratio %5.2f  goal <= 1.30 %s\n",
                  "idle anonymous memory, home view / bare WebKitGTK (MB)", shell_memory->anonymous_mb,
                  bare->anonymous_mb, memory_ratio, memory_ratio <= 1.3 ? "met" : "MISSED");
      std::printf("  %-52s ours %8.1f  peer %8.1f  ratio %5.2f\n", "idle PSS, the same (MB)", shell_memory->pss_mb,
                  bare->pss_mb, shell_memory->pss_mb / bare->pss_mb);
      const std::string package = std::to_string(mib) + " MiB package";
      vornw::bench::report_figure("bench/road", package + ": launcher start to game start (curl -o + md5sum + unzip -q)",
                                  ours, *peer, "s", "-");
      char with[128];
      std::snprintf(with, sizeof with, "%s: the same (the peers plus %.3f s of fixed delays)", package.c_str(), fixed);
      vornw::bench::report_figure("bench/road", with, ours, with_delays, "s", "<= 1.30");
      for (const auto& [name, took] : stage_medians)
        vornw::bench::report_figure("bench/road", package + ": stage: " + name, took, 0, "s", "-");
      for (const auto& delay : kFixedDelays)
        vornw::bench::report_figure("bench/road", std::string("fixed delay: ") + delay.name, delay.seconds, 0, "s",
                                    "-");
      vornw::bench::report_figure("bench/road", "idle anonymous memory on the home view (bare WebKitGTK window)",
                                  shell_memory->anonymous_mb, bare->anonymous_mb, "MB", "<= 1.30");
    } catch (const std::exception& error) {
      std::printf("bench_road: %s\n", error.what());
      return 1;
    }
    return 0;
  }();
  if (!keep) fs::remove_all(work, ignored);
  return code;
}
