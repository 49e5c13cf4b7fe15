// The road runner of scripts/demo: lays out the sandbox under --dir, starts
// the doubles and the launcher, which updates the platform and starts the
// shell. With --drive (a test build, no one at the screen) it walks the road
// through WebDriver, saves a screenshot of every step under --shots and quits
// from the tray; otherwise it waits until the user quits the shell.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "testkit/services/home_page_service.h"
#include "tests/e2e/road/road.h"
#include "tests/e2e/road/road_steps.h"
#include "tests/e2e/road/webdriver.h"

using namespace std::chrono_literals;
namespace road = vornw::road;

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
  try {
    const road::RoadPrograms programs = road::built_programs();
    const int inspector = drive ? road::free_port() : 0;
    road::Road run(dir / "sandbox", programs, drive ? std::optional<int>(inspector) : std::nullopt);
    std::cout << "demo: program folder " << run.program().string() << ", shell log " << run.log_dir().string()
              << "\ndemo: sign in with account \"" << run.username() << "\" and password \"" << run.password()
              << "\"" << std::endl;
    int tray = -1;
    if (drive) tray = road::start_tray();
    std::unique_ptr<road::WebDriver> driver;
    if (drive) driver = std::make_unique<road::WebDriver>(inspector, dir / "webdriver.out");
    run.start_launcher();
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
    road::RoadSteps steps(*driver, shots);
    bool ok = steps.sign_in(run.username(), run.password());
    if (ok && run.serves_home_page()) ok = steps.wait_for_home_page(vornw::testkit::kHomePageHeading, 60s);
    if (ok && road::frontend_has_dock(VORNW_ROAD_FRONTEND_SRC) && run.serves_game_package()) {
      ok = steps.run_dock([&] { return run.wait_game_running(120s); },
                          [&] { std::ofstream(run.game_stop_file()) << "stop"; });
    } else if (ok) {
      std::cout << "demo: the road stops after the sign-in (no dock, or no private network for the CDN double)"
                << std::endl;
    }
    if (!ok) std::cerr << "demo: " << steps.failure() << std::endl;
    driver.reset();
    const bool asked = tray > 0 && road::quit_from_tray();
    const int code = asked ? run.wait_shell_exit(20s).value_or(-1) : -1;
    for (const auto& file : steps.screenshots()) std::cout << "demo: screenshot " << file.string() << std::endl;
    std::cout << "demo: the shell " << (code >= 0 ? "ended with " + std::to_string(code) : std::string("was stopped"))
              << std::endl;
    if (tray > 0) ::kill(tray, SIGKILL);
    return ok && code == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "demo: " << error.what() << std::endl;
    return 1;
  }
}
