// The launcher's downloads of one large file beside curl fetching the same
// URL in the same run: HTTP from the update service of the services double,
// FTP from vsftpd, both on loopback, alternating rounds.
//
//   bench_launcher_download [--mib N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/launcher/bench_files.h"
#include "launcher/ftp_download.h"
#include "testkit/support/launcher/ftp_test_servers.h"
#include "launcher/inet_download.h"
#include "testkit/services/harness.h"

namespace {

using vornw::bench::write_random_file;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Compares the launcher's HTTP and FTP downloads of one generated file with curl's. main writes
// the file into a served tree, then for each protocol starts a server on that tree and hands
// compare a URL and a callback that runs the launcher's downloader. compare times the callback and
// curl in turn, checks the size of each result, and prints and reports the medians. FTP runs only
// if the HTTP part succeeded, and a failure in either gives exit status 1.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's order is kept. An even count takes the upper of the middle
// two: {1, 2, 3, 4} gives 3. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds of ours and of curl, alternating; prints both figures and the ratio.
bool compare(const char* what, const std::string& url, const fs::path& out, std::uintmax_t bytes, int rounds,
             const std::function<bool()>& ours) {
  std::vector<double> own, peer;
  for (int i = 0; i < rounds; ++i) {
    // Without this, a file left by the round before could pass the size check although nothing was
    // downloaded.
    fs::remove(out);
    auto start = Clock::now();
    if (!ours() || fs::file_size(out) != bytes) {
      std::printf("  %s: the launcher's download failed\n", what);
      return false;
    }
    own.push_back(seconds_since(start));
    fs::remove(out);
    start = Clock::now();
    auto result = vornw::testing::run({"curl", "-s", "-f", "-o", out.string(), url});
    peer.push_back(seconds_since(start));
    if (result.exit_code != 0 || fs::file_size(out) != bytes) {
      std::printf("  %s: curl failed\n", what);
      return false;
    }
  }
  // Decimal megabytes, not MiB: 256 MiB is 268.4 MB.
  const double mb = static_cast<double>(bytes) / 1e6;
  // Curl's time over the launcher's, so above 1 the launcher is faster. The reported figure is the
  // other way round, which is why the goal of 0.90 here appears there as 1.11 (1 / 0.9).
  const double ratio = median(peer) / median(own);
  std::printf("  %-4s launcher median %.3f s (%.0f MB/s)   curl median %.3f s (%.0f MB/s)   ratio %.2fx curl (goal 0.90x) %s\n",
              what, median(own), mb / median(own), median(peer), mb / median(peer), ratio,
              ratio >= 0.9 ? "met" : "MISSED");
  vornw::bench::report_figure("bench/launcher", std::string(what) + " download of one file (curl)", median(own),
                              median(peer), "s", "<= 1.11");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--mib") mib = std::stoul(argv[i + 1]);
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  vornw::launcher::testing::ServedTree tree;
  const fs::path file = tree.root() / "big.bin";
  write_random_file(file, mib);
  const std::uintmax_t bytes = fs::file_size(file);
  const fs::path out = tree.work() / "out.bin";
  std::printf("Downloading one %zu MiB file on loopback, %d rounds each, alternating with curl\n", mib, rounds);

  bool ok = true;
  {
    // The services double lives only in this block, so it is destroyed before the FTP server
    // starts and does not run beside it.
    vornw::testkit::ServicesDouble services(
        tree.work() / "double", {{"update", {{"mirrors", {{"m", {{"root", tree.root().string()}}}}}}}});
    const std::string url = services.http_url("/update/m/big.bin");
    vornw::launcher::InetDownloadSettings settings;
    settings.header_timeout = std::chrono::milliseconds(10000);
    vornw::launcher::CINetDownLoad http(settings);
    // If Init fails, compare is not called and `ok` becomes false, which also skips FTP.
    ok = http.Init() && compare("HTTP", url, out, bytes, rounds, [&] {
           return http.Download(url.c_str(), out.c_str(), nullptr) == vornw::launcher::kInetOk;
         });
  }
  if (ok) {
    // Serves the same tree, so both protocols deliver the same big.bin and share the expected
    // size.
    vornw::launcher::testing::Vsftpd server(tree);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/big.bin";
    vornw::launcher::FTP::CFtpDownLoad ftp;
    ok = compare("FTP", url, out, bytes, rounds,
                 [&] { return ftp.Download(url.c_str(), out.c_str(), nullptr) == vornw::launcher::FTP::kFtpOk; });
  }
  return ok ? 0 : 1;
}
