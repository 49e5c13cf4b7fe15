// The tray's quit at the end of the road, round after round. Each round is a
// program of its own under a display of its own (Xvfb, openbox, trayer) and
// lays out a fresh road: the launcher updates the platform and starts the
// shell against the doubles; the page signs in through WebDriver, the home
// page shows, and the shell quits from the tray in one of four ways, in turn:
//
//   home           the page answers the request (the front end's confirmation)
//   download       the same while the dock's download is running
//   hung           the page is busy and never answers in time: the shell ends
//                  by its fallback after 8 s
//   hung-download  the fallback while the download is running
//
// A round is clean when the shell ends with 0 by the expected road and no
// sanitizer report was written. In a sanitizer build (-DVORNW_ASAN=ON) every
// program of the road writes its reports to <dir>/round-NN/sanitizer.<pid>;
// the shell's are told apart by its pid. The engine's web processes are not
// sanitized. Leak checks are off unless ASAN_OPTIONS asks for them
// (detect_leaks=1; the shell then checks just before its _exit), with the
// leaks of lsan.supp (the libraries' own, each with its reason) left out.
//
//   bench_quit_road [--rounds N] [--jobs J] [--dir FOLDER] [--kinds home,hung,...] [--shell PROGRAM] [--keep 1]
//
// --shell puts another build's shell (the sanitizer build's) in the place of
// this build's, beside this build's other programs: only the shell then
// needs the sanitizer build.
// N and J in the environment are the defaults of --rounds (1) and --jobs (1,
// rounds at once). --keep 1 leaves every round's sandbox; a round that is not
// clean always keeps its own. Prints a line per round and "clean exits: C of
// N"; ends with 0 only when all were clean. Needs root for the private
// network of the doubles (else the download kinds run as their home kinds).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/services/home_page_service.h"
#include "tests/e2e/road/road.h"
#include "tests/e2e/road/road_steps.h"
#include "tests/e2e/road/webdriver.h"

namespace {

namespace fs = std::filesystem;
namespace road = vornw::road;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPageLoading = "共享设备号初始化成功，开始加载主界面。";
constexpr const char* kQuitLine = "程序即将退出。";
constexpr const char* kConfirmed = "tray_frontend_confirmed";
constexpr const char* kTimeout = "tray_frontend_timeout";
// Keeps the page's only thread busy, for longer than the tray's click on a
// loaded machine (it once took 27 s) and the fallback's wait together: the
// request reaches a page that cannot answer. The loop starts a moment after
// the script's answer has gone back, and it ends within WebDriver's read
// limit (60 s): a WebDriver call that meets the busy page waits for it and
// still gets its answer, where a longer loop failed the round before the quit.
constexpr const char* kHangPage =
    "setTimeout(() => { const end = Date.now() + 45000; while (Date.now() < end) {} }, 250); return true;";

struct Kind {
  std::string name;
  bool download = false;
  bool hung = false;
};

const std::vector<Kind>& all_kinds() {
  static const std::vector<Kind> kinds = {
      {"home", false, false}, {"download", true, false}, {"hung", false, true}, {"hung-download", true, true}};
  return kinds;
}

struct Report {
  fs::path file;
  pid_t pid = -1;
  bool shell = false;
  std::string kind;  // the report's own heading
  std::string text;
};

struct Round {
  int number = 0;
  std::string kind;
  std::optional<int> code;
  std::string reason;
  double seconds = 0;
  std::string failure;
  bool downloading = false;  // the dock's download ran when the tray asked
  std::vector<Report> reports;
  bool clean() const { return failure.empty() && reports.empty(); }
};

// The caller's options for a sanitizer, with the round's log path last.
std::string sanitizer_options(const char* variable, const std::string& defaults, const fs::path& log) {
  std::string options = defaults;
  if (const char* own = std::getenv(variable); own && *own) options += ":" + std::string(own);
  return options + ":log_path=" + log.string();
}

// What a report is about: its "ERROR:" or "runtime error:" line.
std::string heading_of(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR: ") != std::string::npos || line.find("runtime error:") != std::string::npos ||
        line.find("SUMMARY: ") != std::string::npos)
      return line;
  }
  return text.substr(0, text.find('\n'));
}

std::vector<Report> reports_in(const fs::path& dir, std::optional<pid_t> shell) {
  std::vector<Report> reports;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("sanitizer.")) continue;
    Report report;
    report.file = it->path();
    report.pid = static_cast<pid_t>(std::atol(name.c_str() + std::string("sanitizer.").size()));
    report.shell = shell && report.pid == *shell;
    report.text = road::slurp(it->path());
    if (report.text.empty()) continue;
    report.kind = heading_of(report.text);
    reports.push_back(std::move(report));
  }
  return reports;
}

// The reason of the shell's "程序即将退出。" line, or empty.
std::string quit_reason(const road::Road& run) {
  std::string reason;
  for (const auto& line : run.shell_log())
    if (line.value("message", "") == kQuitLine && line.contains("details"))
      reason = line["details"].value("reason", "");
  return reason;
}

// The build's programs; with `shell`, a folder of them where that program
// takes the shell's place.
road::RoadPrograms programs_with(const fs::path& shell, const fs::path& dir) {
  road::RoadPrograms programs = road::built_programs();
  if (shell.empty()) return programs;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const auto& entry : fs::directory_iterator(programs.bin))
    if (entry.path().filename() != "Vorn.newnet.exe") fs::create_symlink(entry.path(), bin / entry.path().filename());
  fs::create_symlink(fs::absolute(shell), bin / "Vorn.newnet.exe");
  programs.bin = bin;
  return programs;
}

Round run_round(int number, const Kind& kind, const fs::path& dir, const fs::path& shell_program, bool tray) {
  Round round;
  round.number = number;
  round.kind = kind.name;
  const fs::path log = dir / "sanitizer";
  ::setenv("ASAN_OPTIONS", sanitizer_options("ASAN_OPTIONS", "detect_leaks=0", log).c_str(), 1);
  ::setenv("UBSAN_OPTIONS", sanitizer_options("UBSAN_OPTIONS", "print_stacktrace=1", log).c_str(), 1);
  // Leaks of the libraries' own that the leak check would list (see the file).
  ::setenv("LSAN_OPTIONS", sanitizer_options("LSAN_OPTIONS", "suppressions=" VORNW_LSAN_SUPPRESSIONS, log).c_str(),
           1);
  std::optional<pid_t> shell;
  try {
    const int inspector = road::free_port();
    road::Road run(dir / "road", programs_with(shell_program, dir), inspector);
    auto driver = std::make_unique<road::WebDriver>(inspector, dir / "webdriver.out");
    road::RoadSteps steps(*driver, {});
    run.start_launcher();
    auto fail = [&](const std::string& why) {
      round.failure = why;
      round.code = run.wait_shell_exit(0ms);
      driver.reset();
      run.stop();
    };
    if (!run.wait_for_log(kPageLoading, 180s)) {
      fail("the shell's page never loaded");
      round.reports = reports_in(dir, shell);
      return round;
    }
    shell = run.shell_pid();
    driver->open_session(180s);
    bool ok = steps.sign_in(run.username(), run.password());
    if (ok && run.serves_home_page()) ok = steps.wait_for_home_page(vornw::testkit::kHomePageHeading, 120s);
    if (ok && kind.download && run.serves_game_package()) ok = round.downloading = steps.start_download();
    if (!ok) {
      fail(steps.failure());
      round.reports = reports_in(dir, shell);
      return round;
    }
    if (kind.hung) driver->execute(kHangPage);
    if (!tray) {
      fail("no system tray (trayer) on this display");
      return round;
    }
    if (!road::quit_from_tray()) {
      fail("the shell's status icon never showed in the tray");
      round.reports = reports_in(dir, shell);
      return round;
    }
    const auto asked = Clock::now();
    round.code = run.wait_shell_exit(90s);
    round.seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    round.reason = quit_reason(run);
    driver.reset();
    run.stop();
    const std::string expected = kind.hung ? kTimeout : kConfirmed;
    if (!round.code) round.failure = "the shell did not end within 90 s of 退出";
    else if (*round.code != 0) round.failure = fmt::format("the shell ended with {}", *round.code);
    else if (round.reason != expected)
      round.failure = fmt::format("quit by \"{}\", not \"{}\"", round.reason, expected);
  } catch (const std::exception& error) {
    round.failure = error.what();
  }
  round.reports = reports_in(dir, shell);
  return round;
}

std::vector<Kind> kinds_named(const std::string& list) {
  std::vector<Kind> kinds;
  std::istringstream names(list);
  for (std::string name; std::getline(names, name, ',');) {
    bool known = false;
    for (const Kind& kind : all_kinds())
      if (kind.name == name) {
        kinds.push_back(kind);
        known = true;
      }
    if (!known) throw std::invalid_argument("unknown kind " + name);
  }
  return kinds;
}

json round_json(const Round& round) {
  json reports = json::array();
  for (const Report& report : round.reports)
    reports.push_back({{"pid", report.pid}, {"shell", report.shell}, {"file", report.file.string()},
                       {"heading", report.kind}});
  return {{"round", round.number},
          {"kind", round.kind},
          {"code", round.code ? *round.code : -1},
          {"reason", round.reason},
          {"seconds", round.seconds},
          {"downloading", round.downloading},
          {"failure", round.failure},
          {"reports", reports},
          {"clean", round.clean()}};
}

// One round in this process, on its own display with its own tray; the
// result goes to <dir>/result.json.
int one_round(int number, const Kind& kind, const fs::path& dir, const fs::path& shell) {
  const int tray = road::start_tray();
  const Round round = run_round(number, kind, dir, shell, tray > 0);
  if (tray > 0) ::kill(tray, SIGKILL);
  std::ofstream(dir / "result.json") << round_json(round).dump() << '\n';
  return 0;
}

struct Running {
  pid_t pid;
  int number;
  std::string kind;
  fs::path dir;
};

// Starts one round as a program of its own under a display of its own: a
// fresh network and mount namespace, tray and display each time.
Running start_round(const char* self, int number, const Kind& kind, const fs::path& dir, const fs::path& shell) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    // The display's and the programs' own output goes to the round's folder.
    const int out = ::open((dir / "round.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const std::string n = std::to_string(number);
    const std::string program = shell.empty() ? std::string() : fs::absolute(shell).string();
    ::execl(VORNW_WITH_DISPLAY, VORNW_WITH_DISPLAY, self, "--round", n.c_str(), "--kind", kind.name.c_str(), "--dir",
            dir.c_str(), "--shell", shell.empty() ? "" : program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return {pid, number, kind.name, dir};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1, jobs = 1, round_number = 0;
  if (const char* n = std::getenv("N"); n && *n) rounds = std::atoi(n);
  if (const char* j = std::getenv("J"); j && *j) jobs = std::atoi(j);
  fs::path dir = fs::temp_directory_path() / "vornw-quit-road", shell;
  std::vector<Kind> kinds = all_kinds();
  bool keep = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
      else if (arg == "--jobs" && i + 1 < argc) jobs = std::atoi(argv[++i]);
      else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
      else if ((arg == "--kinds" || arg == "--kind") && i + 1 < argc) kinds = kinds_named(argv[++i]);
      else if (arg == "--keep" && i + 1 < argc) keep = std::string(argv[++i]) == "1";
      else if (arg == "--round" && i + 1 < argc) round_number = std::atoi(argv[++i]);
      else if (arg == "--shell" && i + 1 < argc) shell = argv[++i];
      else throw std::invalid_argument("unknown argument " + arg);
    }
    if (rounds < 1 || jobs < 1 || kinds.empty()) throw std::invalid_argument("nothing to run");
  } catch (const std::exception& error) {
    std::cerr << error.what()
              << "\nusage: bench_quit_road [--rounds N] [--jobs J] [--dir FOLDER]"
                 " [--kinds home,download,hung,hung-download] [--shell PROGRAM] [--keep 1]\n";
    return 2;
  }
  if (round_number > 0) return one_round(round_number, kinds.front(), dir, shell);

  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::ofstream journal(dir / "rounds.jsonl", std::ios::app);
  int clean = 0, next = 1, done = 0;
  std::vector<Running> running;
  while (done < rounds) {
    while (next <= rounds && static_cast<int>(running.size()) < jobs) {
      const Kind& kind = kinds[(next - 1) % kinds.size()];
      running.push_back(start_round(self.c_str(), next, kind, dir / fmt::format("round-{:02}", next), shell));
      ++next;
    }
    int status = 0;
    const pid_t ended = ::wait(&status);
    if (ended < 0) break;
    auto it = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.pid == ended; });
    if (it == running.end()) continue;
    const Running finished = *it;
    running.erase(it);
    ++done;
    json result = json::parse(road::slurp(finished.dir / "result.json"), nullptr, false);
    if (result.is_discarded() || !result.is_object())
      result = {{"round", finished.number}, {"kind", finished.kind}, {"code", -1}, {"reason", ""}, {"seconds", 0},
                {"failure", fmt::format("the round's program ended with status {} and no result", status)},
                {"reports", json::array()}, {"clean", false}};
    const bool ok = result.value("clean", false);
    if (ok) ++clean;
    const int code = result.value("code", -1);
    const std::string reason = result.value("reason", "");
    std::cout << fmt::format("round {:2} {:<13} exit {:>4} reason {:<22} after {:5.1f} s{}, reports {}: {}\n",
                             finished.number, finished.kind, code, reason.empty() ? "-" : reason,
                             result.value("seconds", 0.0), result.value("downloading", false) ? " (downloading)" : "",
                             result["reports"].size(),
                             ok ? std::string("clean")
                             : result.value("failure", std::string()).empty() ? std::string("sanitizer reports")
                                                                              : result.value("failure", std::string()));
    for (const auto& report : result["reports"])
      std::cout << fmt::format("  {} report of pid {} ({}): {}\n", report.value("shell", false) ? "shell" : "other",
                               report.value("pid", -1), report.value("file", ""), report.value("heading", ""));
    std::cout.flush();
    journal << result.dump() << std::endl;
    std::error_code ignored;
    if (ok && !keep) fs::remove_all(finished.dir / "road", ignored);
  }
  std::cout << fmt::format("clean exits: {} of {}\n", clean, rounds);
  return clean == rounds ? 0 : 1;
}
