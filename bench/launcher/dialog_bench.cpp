// The launcher's dialog: from exec to the window shown in an update run (less
// the 700 ms the start-up sleeps on purpose) and the resident memory while it
// is shown, beside a bare GTK 3 program showing the same picture, in the same
// run. Runs under a display (cmake/with-display.sh).
//
//   bench_launcher_dialog [--rounds N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "bench/bench_report.h"
#include "bench/launcher/bench_files.h"
#include "launcher/launcher_dlg.h"
#include "launcher/skin.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using json = nlohmann::json;

using vornw::bench::median;
using vornw::bench::put;

// Resident memory of the process in KiB.
long rss_kib(int pid) {
  // The line looks like "VmRSS:   51200 kB": substr(6) drops the tag, and stol skips the blanks
  // and stops at the unit, giving 51200. A process whose status can't be read, or has no such
  // line, gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A negative `seconds` means that no window appeared in time; main tests for that before it uses
// either figure.
struct Shown {
  double seconds = -1;
  long rss = 0;
};

// Starts the program and waits for a visible window of that title.
Shown time_to_window(const std::vector<std::string>& argv, const std::string& title,
                     const std::vector<std::string>& env) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // This runs in the child only, so the benchmark's own environment stays as it was. putenv
    // keeps the pointer instead of copying, which works because the strings live until execv
    // replaces the process.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Shown shown;
  // There is no sleep between searches, so the time is as fine as one xdotool run takes. That cost
  // falls on the launcher and the bare program alike.
  while (Clock::now() - start < std::chrono::seconds(20)) {
    const auto found = vornw::testing::run({"xdotool", "search", "--onlyvisible", "--name", title});
    if (!found.out.empty()) {
      // The time is taken before the 100 ms pause, so the pause delays only the memory reading.
      shown.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shown.rss = rss_kib(pid);
      break;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  // Options come in pairs of name and value; a last name without a value is ignored. At least one
  // round is forced, since the medians below need a figure: "--rounds x" gives atoi's 0 and so 1
  // round.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  vornw::testkit::TempDir work;
  const fs::path picture = work.path() / "129.png";
  const auto* background = vornw::launcher::FindSkinResource(129);
  // The launcher's own background is written out as a file, so that the bare program can load the
  // same picture.
  put(picture, std::string(reinterpret_cast<const char*>(background->bytes), background->size));

  vornw::testkit::UpdateFixture fixture;
  // The text "b content" must stay the same as in the fault below, whose path is built from the
  // MD5 of that text; otherwise the delay would not apply to this file.
  fixture.platform_files = {{"Vorn.net\\b.txt", "b content"}};
  // Higher than the InnerVersion 7 written to UpdateCfg.xml below, so that the installed program
  // counts as older than the published one.
  fixture.inner_version = 9;
  vornw::testkit::publish_update_fixture(work.path() / "tree", fixture);
  // The file never answers in time: the window stays up.
  vornw::testkit::ServicesDouble services(
      work.path() / "double",
      json{{"update",
            {{"mirrors", {{"m", {{"root", (work.path() / "tree").string()}}}}},
             {"faults", json::array({{{"path", "m/xclient_unpack/Vorn.net/" + vornw::testkit::md5_hex_of("b content")},
                                      {"do", "accept"},
                                      {"delay_ms", 20000}}})}}}});
  const std::string base = services.http_url("/update/m");
  // Both carriers' entries name the same local address, and the same text fills InternetUpdate and
  // RDTest, so each of these entries leads to the services double.
  const std::string urls = "<Netcom><UpdateInfoURL>" + base + "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" + base +
                           "</UpdateInfoURL></Telecom>";
  const fs::path program = work.path() / "program";
  put(program / "Config" / "PlatformFileList.xml", "<Root/>");
  put(program / "Config" / "LauncherFileList.xml", "<Root/>");
  put(program / "settings.cfg", "[General]\r\n");
  put(program / "Config" / "UpdateCfg.xml",
      "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7</InnerVersion></Version><InternetUpdate>" + urls +
          "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
  // The launcher is run from this copy, next to the configuration written above, so the built
  // files stay out of the run.
  for (const char* file : {VORNW_LAUNCHER_PROGRAM, VORNW_STATPOST_LIBRARY}) {
    fs::copy_file(file, program / fs::path(file).filename(), fs::copy_options::overwrite_existing);
  }
  fs::create_directories(work.path() / "pd");
  fs::create_directories(work.path() / "rt");
  const std::vector<std::string> env = {"ProgramData=" + (work.path() / "pd").string(),
                                        "XDG_RUNTIME_DIR=" + (work.path() / "rt").string(),
                                        "VORNW_STATPOST_PRODUCTION_URL=http://127.0.0.1:9/",
                                        "VORNW_STATPOST_TIMEOUT_MS=50"};
  std::vector<double> ours, peer;
  std::vector<double> our_rss, peer_rss;
  for (int i = 0; i < rounds; ++i) {
    // Clears what an earlier round may have left in Patch, so that rounds start alike.
    fs::remove_all(program / "Patch");
    const Shown launcher =
        time_to_window({(program / "Vorn.net Launcher.exe").string()}, vornw::launcher::DialogTitleUtf8(), env);
    const Shown bare = time_to_window({VORNW_BARE_DIALOG, picture.string()}, "bare dialog", {});
    if (launcher.seconds < 0 || bare.seconds < 0) {
      std::printf("  a window did not show\n");
      return 1;
    }
    // Takes off the 700 ms of deliberate sleep: a window seen after 1.0 s counts as 0.3 s. The
    // bare program has no such sleep and keeps its full time.
    ours.push_back(launcher.seconds - 0.7);
    peer.push_back(bare.seconds);
    // VmRSS is in KiB, so dividing by 1024 gives the MiB that are printed and reported.
    our_rss.push_back(static_cast<double>(launcher.rss) / 1024);
    peer_rss.push_back(static_cast<double>(bare.rss) / 1024);
  }
  std::printf("Exec to the dialog shown, %d rounds\n", rounds);
  std::printf("  launcher median %.3f s (less 0.7 s of sleeps), %.1f MiB resident\n", median(ours), median(our_rss));
  std::printf("  bare GTK median %.3f s, %.1f MiB resident\n", median(peer), median(peer_rss));
  std::printf("  ratios %.2fx time, %.2fx memory (goals at most 1.5x each)\n", median(ours) / median(peer),
              median(our_rss) / median(peer_rss));
  vornw::bench::report_figure("bench/launcher", "dialog shown, less its sleeps (bare GTK 3)", median(ours), median(peer),
                              "s", "<= 1.50");
  vornw::bench::report_figure("bench/launcher", "dialog's resident memory (bare GTK 3)", median(our_rss),
                              median(peer_rss), "MiB", "<= 1.50");
  return 0;
}
