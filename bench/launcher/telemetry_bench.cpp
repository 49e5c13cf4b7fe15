// A whole 5-file update by the launcher program (through its installing copy
// to the client's start) with the telemetry service black-holed (it takes
// connections and never answers) beside the same update with the service
// answering, alternating, in one run.
//
//   bench_launcher_telemetry [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/launcher/bench_files.h"
#include "testkit/services/black_hole.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using json = nlohmann::json;

using vornw::bench::median;
using vornw::bench::put;

// A file that can't be opened reads as an empty string, because the iterators meet the end at
// once. The wait in update relies on this while the client has not yet written its journal.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  // Arguments are taken in pairs, so a last option without a value is ignored. A count of 0 or a
  // word that is no number becomes 1 round, which keeps the medians from running on empty lists.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  vornw::testkit::TempDir work;
  vornw::testkit::UpdateFixture fixture;
  // Five files of 20000 to 20004 bytes, filled with 'a' to 'e', so no two share a size or content.
  for (int i = 0; i < 5; ++i) {
    fixture.platform_files.push_back({"Vorn.net\\f" + std::to_string(i) + ".dat", std::string(20000 + i, 'a' + i)});
  }
  fixture.compress = true;
  // Must stay above the InnerVersion 7 that each update writes into UpdateCfg.xml, so that there
  // is something to update to.
  fixture.inner_version = 9;
  vornw::testkit::publish_update_fixture(work.path() / "tree", fixture);
  vornw::testkit::ServicesDouble services(
      work.path() / "double", json{{"update", {{"mirrors", {{"m", {{"root", (work.path() / "tree").string()}}}}}}},
                                   {"telemetry", {{"sign_key", "bench-key"}}}});
  const std::string base = services.http_url("/update/m");
  // Both carriers point at the one mirror, and the same text fills InternetUpdate and RDTest
  // below, so whichever entry is read leads to the same tree.
  const std::string urls = "<Netcom><UpdateInfoURL>" + base + "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" + base +
                           "</UpdateInfoURL></Telecom>";
  vornw::testkit::BlackHole hole;
  const fs::path program = work.path() / "program";
  const fs::path journal = work.path() / "client.jsonl";

  // One update from the installed version 7 to the client's start; seconds.
  auto update = [&](const std::string& telemetry_url) -> double {
    // Back to the state before an update: the last run left the new version in place. The journal
    // has to go too, since an old "start" in it would end the wait below at once.
    fs::remove_all(program);
    fs::remove_all(work.path() / "pd");
    fs::remove(journal);
    put(program / "Config" / "PlatformFileList.xml", "<Root/>");
    put(program / "Config" / "LauncherFileList.xml", "<Root/>");
    put(program / "settings.cfg", "[General]\r\n");
    put(program / "Config" / "UpdateCfg.xml",
        "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7</InnerVersion></Version><InternetUpdate>" +
            urls + "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
    for (const char* file : {VORNW_LAUNCHER_PROGRAM, VORNW_STATPOST_LIBRARY, VORNW_CLIENT_DOUBLE}) {
      fs::copy_file(file, program / fs::path(file).filename(), fs::copy_options::overwrite_existing);
    }
    fs::create_directories(work.path() / "pd");
    fs::create_directories(work.path() / "rt");
    // The clock starts after the folders are laid out, so copying the programs is not part of the
    // figure.
    const auto started = Clock::now();
    // Only the telemetry URL differs between the two kinds of update. The key equals the sign_key
    // given to the services double above.
    const auto run = vornw::testkit::run_child({(program / "Vorn.net Launcher.exe").string()},
                                               {{"ProgramData", (work.path() / "pd").string()},
                                                {"XDG_RUNTIME_DIR", (work.path() / "rt").string()},
                                                {"DISPLAY", std::nullopt},
                                                {"WAYLAND_DISPLAY", std::nullopt},
                                                {"VORNW_CLIENT_JOURNAL", journal.string()},
                                                {"VORNW_STATPOST_PRODUCTION_URL", telemetry_url},
                                                {"VORNW_STATPOST_PRODUCTION_KEY", std::string("bench-key")},
                                                {"VORNW_STATPOST_TIMEOUT_MS", std::string("1000")}},
                                               std::chrono::seconds(120));
    // A negative result marks a failed update; a steady clock can't yield one for a real run, so
    // the caller just tests for less than 0.
    if (run.exit_code != 0) return -1;
    // The installing copy runs on after the first launcher ends.
    while (slurp(journal).find("\"start\"") == std::string::npos) {
      // The limit counts from the launcher's start, not from its end: after a launcher run of 30
      // s, 90 s are left for the client to start.
      if (Clock::now() - started > std::chrono::seconds(120)) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Polling can add about 10 ms to a figure, on both sides alike.
    return std::chrono::duration<double>(Clock::now() - started).count();
  };

  const std::string answering = services.http_url("/telemetry/");
  const std::string dead = "http://127.0.0.1:" + std::to_string(hole.port()) + "/telemetry/";
  std::vector<double> ours, peer;
  // Taking the two sides in turn spreads a slow spell of the machine over both, where two separate
  // blocks would load it onto one.
  for (int i = 0; i < rounds; ++i) {
    const double black_holed = update(dead);
    const double answered = update(answering);
    // One failed update ends the benchmark without a figure, so no -1 gets into the medians.
    if (black_holed < 0 || answered < 0) {
      std::printf("  an update did not start the client\n");
      return 1;
    }
    ours.push_back(black_holed);
    peer.push_back(answered);
  }
  std::printf("A 5-file update to the client's start, %d rounds each, alternating\n", rounds);
  std::printf("  telemetry black-holed median %.3f s\n", median(ours));
  std::printf("  telemetry answering   median %.3f s\n", median(peer));
  // The goal is only printed: 1.5 s against 1.2 s shows 1.25x, and main still returns 0.
  std::printf("  ratio %.2fx (goal at most 1.2x)\n", median(ours) / median(peer));
  vornw::bench::report_figure("bench/launcher", "5-file update, telemetry black-holed (answering)", median(ours),
                              median(peer), "s", "<= 1.20");
  return 0;
}
