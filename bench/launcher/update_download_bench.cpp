// The launcher's download of a whole update set (DownloadUpdateFiles, run by
// the headless update from the version check on) beside curl fetching the
// same URLs from one config file, in the same run, from the update mirrors
// of the services double on loopback. The peer does the launcher's work: curl
// fetches the files, then md5sum reads each one.
//
//   bench_launcher_update [--files N] [--max-kib N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_report.h"
#include "launcher/headless_update.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using json = nlohmann::json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Incompressible bytes of a xorshift sequence.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return out;
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  std::size_t max_kib = 8192;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--files") files = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--max-kib") max_kib = std::max<std::size_t>(4, std::stoul(argv[i + 1]));
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  vornw::testkit::TempDir work;
  // Sizes spread evenly on a log scale from 4 KiB to the largest.
  vornw::testkit::UpdateFixture fixture;
  fixture.inner_version = 9;
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    const double t = files > 1 ? static_cast<double>(i) / (files - 1) : 0;
    const auto size = static_cast<std::size_t>(4096.0 * std::pow(static_cast<double>(max_kib) / 4.0, t));
    fixture.platform_files.push_back({"Vorn.net\\d" + std::to_string(i % 20) + "\\f" + std::to_string(i),
                                      random_bytes(size, static_cast<std::uint64_t>(i))});
    total += size;
  }
  vornw::testkit::publish_update_fixture(work.path() / "tree", fixture);
  vornw::testkit::ServicesDouble services(
      work.path() / "double", json{{"update", {{"mirrors", {{"m", {{"root", (work.path() / "tree").string()}}}}}}}});
  const std::string base = services.http_url("/update/m");
  std::printf("Downloading an update set of %d files (%.0f MB, 4 KiB to %zu KiB) on loopback, %d rounds each\n", files,
              static_cast<double>(total) / 1e6, max_kib, rounds);

  // curl: the same digest-named URLs the launcher asks for first, one config file.
  const fs::path curl_out = work.path() / "curl";
  std::string config;
  for (std::size_t i = 0; i < fixture.platform_files.size(); ++i) {
    std::string name = fixture.platform_files[i].name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string folder = name.substr(0, name.rfind('/') + 1);
    config += "url = \"" + base + "/xclient_unpack/" + folder +
              vornw::testkit::md5_hex_of(fixture.platform_files[i].bytes) + "\"\noutput = \"" +
              (curl_out / std::to_string(i)).string() + "\"\n";
  }
  put(work.path() / "curl.cfg", config);

  const std::string urls = "<Netcom><UpdateInfoURL>" + base + "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" + base +
                           "</UpdateInfoURL></Telecom>";
  const fs::path program = work.path() / "program";
  // The launcher fetches each file and checks its MD5 against the list.
  const auto run_ours = [&]() -> double {
    put(program / "Config" / "PlatformFileList.xml", "<Root/>");
    put(program / "Config" / "LauncherFileList.xml", "<Root/>");
    put(program / "Config" / "UpdateCfg.xml",
        "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7</InnerVersion></Version><InternetUpdate>" +
            urls + "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
    vornw::launcher::UpdateEngineSettings settings;
    settings.version_check_delay = std::chrono::milliseconds(0);
    settings.http.header_timeout = std::chrono::milliseconds(10000);
    vornw::launcher::CHeadlessUpdate run(settings);
    const std::string folder = program.string() + "/";
    if (!run.engine().initNet(false, false, {}, {}, {}, folder, folder)) return -1;
    const auto start = Clock::now();
    const auto result = run.Run(vornw::launcher::WM_START_UPDATE_CHECK);
    const double took = seconds_since(start);
    if (result.last != vornw::launcher::WM_FILELIST_DOWNLOAD_OK) {
      std::printf("  the launcher's update ended on %u\n", result.last);
      return -1;
    }
    return took;
  };
  // The same work from the tools: curl fetches every file, then md5sum reads each one.
  std::vector<std::string> md5sum{"md5sum", "--"};
  for (std::size_t i = 0; i < fixture.platform_files.size(); ++i) md5sum.push_back((curl_out / std::to_string(i)).string());
  const auto run_peer = [&]() -> double {
    fs::create_directories(curl_out);
    const auto start = Clock::now();
    const auto curl = vornw::testkit::run_child({"curl", "-s", "-f", "-K", (work.path() / "curl.cfg").string()}, {},
                                                std::chrono::minutes(30));
    if (curl.exit_code != 0) {
      std::printf("  curl failed: %d\n", curl.exit_code);
      return -1;
    }
    const auto sums = vornw::testkit::run_child(md5sum, {}, std::chrono::minutes(30));
    const double took = seconds_since(start);
    if (sums.exit_code != 0) {
      std::printf("  md5sum failed: %d\n", sums.exit_code);
      return -1;
    }
    return took;
  };
  // Each side starts with the other's files gone and the disk written back,
  // and the two take turns going first.
  const auto clean = [&] {
    fs::remove_all(program);
    fs::remove_all(curl_out);
    ::sync();
  };
  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      clean();
      const bool launcher_turn = (side == 0) == (round % 2 == 0);
      const double took = launcher_turn ? run_ours() : run_peer();
      if (took < 0) return 1;
      (launcher_turn ? ours : peer).push_back(took);
    }
  }
  clean();
  const double ratio = median(ours) / median(peer);
  std::printf("  launcher median %.3f s (%.0f MB/s)   curl -K + md5sum median %.3f s (%.0f MB/s)   ratio %.2f (goal <= 1.25) %s\n",
              median(ours), static_cast<double>(total) / 1e6 / median(ours), median(peer),
              static_cast<double>(total) / 1e6 / median(peer), ratio, ratio <= 1.25 ? "met" : "MISSED");
  vornw::bench::report_figure("bench/launcher", "downloading an update set (curl -K, then md5sum)", median(ours),
                              median(peer), "s", "<= 1.25");
  return 0;
}
