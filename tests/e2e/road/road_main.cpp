// The road runner of scripts/demo: lays out the sandbox under --dir, starts
// the doubles and the launcher, which updates the platform and starts the
// shell. With --drive (a test build, no one at the screen) it walks the road
// through WebDriver, saves a screenshot of every step under --shots and quits
// from the tray; otherwise it waits until the user quits the shell.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "testkit/services/home_page_service.h"
#include "tests/e2e/road/road.h"
#include "tests/e2e/road/road_steps.h"
#include "tests/e2e/road/webdriver.h"

using namespace std::chrono_literals;
namespace road = vornw::road;

namespace {

constexpr std::size_t kDemoPackageMiB = 64;

// Ctrl-C, SIGTERM and SIGHUP reach the runner through this pipe: a thread of
// its own then ends the shell and every double before the runner ends.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const unsigned char c = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &c, 1);
}

void catch_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// Waits for a stop signal, then stops what `stop` names and ends the runner
// with 128 + the signal's number.
void stop_on_signal(std::function<void()> stop) {
  std::thread([stop = std::move(stop)] {
    unsigned char sig = 0;
    while (::read(stop_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    std::cerr << "demo: stopping on signal " << static_cast<int>(sig) << ": the shell and every double end" << std::endl;
    stop();
    ::_exit(128 + sig);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = "build/demo", shots;
  bool drive = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--shots" && i + 1 < argc) shots = argv[++i];
    else if (arg == "--drive") drive = true;
    else {
      std::cerr << "usage: vornw-road [--dir DIR] [--drive [--shots DIR]]\n";
      return 2;
    }
  }
  if (shots.empty()) shots = dir / "shots";
  catch_stop_signals();
  try {
    const road::RoadPrograms programs = road::built_programs();
    const int inspector = drive ? road::free_port() : 0;
    // A package large enough that its install (its unpacking) shows on the
    // dock for a moment; its download is slowed to the same time whatever its size.
    road::PackageOptions package;
    package.data_mib = kDemoPackageMiB;
    road::Road run(dir / "sandbox", programs, drive ? std::optional<int>(inspector) : std::nullopt, package);
    std::cout << "demo: program folder " << run.program().string() << ", shell log " << run.log_dir().string()
              << "\ndemo: sign in with account \"" << run.username() << "\" and password \"" << run.password()
              << "\"" << std::endl;
    int tray = -1;
    if (drive) tray = road::start_tray();
    stop_on_signal([&run, &tray] {
      run.stop();
      if (tray > 0) ::kill(tray, SIGKILL);
    });
    std::unique_ptr<road::WebDriver> driver;
    if (drive) driver = std::make_unique<road::WebDriver>(inspector, dir / "webdriver.out");
    std::optional<road::RoadSteps> steps;
    if (drive) steps.emplace(*driver, shots);
    // The launcher's update of one small file is over in a moment, and its
    // dialog with it: the update servers hold the second file back until the
    // dialog's picture (with the first file's progress) is taken.
    const auto gate = dir / "launcher-shown";
    std::error_code no_gate;
    std::filesystem::remove(gate, no_gate);
    if (drive) run.hold_platform_update(gate, 30s);
    run.start_launcher();
    if (steps) {
      if (!steps->shot_window("沃恩拉力网升级", 60s, "launcher"))
        std::cerr << "demo: the launcher's dialog never showed" << std::endl;
      std::ofstream(gate) << "shown";
    }
    if (!drive) {
      auto code = run.wait_shell_exit(std::chrono::hours(24));
      std::cout << "demo: the shell ended with " << code.value_or(-1) << std::endl;
      return 0;
    }
    if (!run.wait_for_log("共享设备号初始化成功，开始加载主界面。", 180s)) {
      std::cerr << "demo: the shell's page never loaded; see " << run.root().string() << std::endl;
      return 1;
    }
    driver->open_session(60s);
    bool ok = steps->sign_in(run.username(), run.password());
    if (ok && run.serves_home_page()) ok = steps->wait_for_home_page(vornw::testkit::kHomePageHeading, 60s);
    if (ok && road::frontend_has_dock(VORNW_ROAD_FRONTEND_SRC) && run.serves_game_package()) {
      ok = steps->run_dock([&] { return run.wait_game_running(120s); },
                           [&] { std::ofstream(run.game_stop_file()) << "stop"; });
    } else if (ok) {
      std::cout << "demo: the road stops after the sign-in (no dock, or no private network for the CDN double)"
                << std::endl;
    }
    if (!ok) std::cerr << "demo: " << steps->failure() << std::endl;
    driver.reset();
    const bool asked = tray > 0 && road::quit_from_tray([&] { steps->shot("tray-menu"); });
    const int code = asked ? run.wait_shell_exit(20s).value_or(-1) : -1;
    if (asked) steps->shot("quit");
    for (const auto& file : steps->screenshots()) std::cout << "demo: screenshot " << file.string() << std::endl;
    std::cout << "demo: the shell " << (code >= 0 ? "ended with " + std::to_string(code) : std::string("was stopped"))
              << std::endl;
    if (tray > 0) ::kill(tray, SIGKILL);
    return ok && code == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "demo: " << error.what() << std::endl;
    return 1;
  }
}
