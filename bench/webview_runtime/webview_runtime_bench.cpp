// Throughput of the runtime installer's check (size, then SHA-256 in 1 MiB
// reads) on a 200 MiB file beside `sha256sum` of the same file, best of a few
// rounds each, the file in the page cache for both. Goal: at least 3× the
// peer's throughput.
//   bench_webview_runtime [MiB] [rounds]
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/test_support.h"
#include "bench/bench_report.h"
#include "shell/webview_runtime/runtime_installer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes a file of pseudorandom bytes, takes its digest from one sha256sum run, then times the
// installer check against further sha256sum runs and compares the rates. That first run supplies
// the digest the check must find, so it has to come before the timing. The helper here keeps the
// fastest round, which drops rounds slowed by other load.
template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  vornw::testing::TempDir dir("vornw-bench-webview-");
  const auto file = dir / "installer.exe";
  {
    // The fixed seed gives the same bytes on every run, and the enclosing block closes the stream
    // so that the whole file is written before sha256sum reads it.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block((1u << 20) / 8);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto peer_run = vornw::testing::run({"sha256sum", file.string()});
  // A SHA-256 digest is 64 hex digits, which sha256sum prints first on its line.
  if (peer_run.exit_code != 0 || peer_run.out.size() < 64) {
    fmt::print(stderr, "sha256sum failed\n");
    return 1;
  }
  vornw::RuntimeArtifact artifact;
  artifact.sha256 = peer_run.out.substr(0, 64);
  artifact.size_bytes = mib << 20;

  const double ours = best_seconds(rounds, [&] {
    // A failed check ends the run, as its time need not stand for a full read of the file.
    if (auto checked = vornw::shell::verify_runtime_installer(file, artifact); !checked) {
      fmt::print(stderr, "the check failed: {}\n", checked.error());
      std::exit(1);
    }
  });
  const double peer = best_seconds(rounds, [&] { (void)vornw::testing::run({"sha256sum", file.string()}); });
  // Both rates use the same size, so their ratio is peer time over check time: 0.4 s against 0.1 s
  // gives 4.
  const double ours_rate = static_cast<double>(mib) / ours;
  const double peer_rate = static_cast<double>(mib) / peer;
  fmt::print("{:<40} {:>10} {:>10} {:>7} {:>7}\n", "figure", "check", "sha256sum", "ratio", "goal");
  fmt::print("{:<40} {:>10.1f} {:>10.1f} {:>7.2f} {:>7}\n", fmt::format("installer check of {} MiB, MiB/s", mib),
             ours_rate, peer_rate, ours_rate / peer_rate, ">= 3.00");
  vornw::bench::report_figure("bench/webview_runtime", fmt::format("installer check of {} MiB (MiB/s)", mib), ours_rate,
                              peer_rate, "MiB/s", ">= 3.00");
  return 0;
}
