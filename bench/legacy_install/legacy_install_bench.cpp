// Seconds per verification of a 100 MiB signed PE: the signature probe beside
// `osslsigncode verify` on the same file, best of a few rounds. Goal: at most 1.2×.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_report.h"
#include "base/test_support.h"
#include "testkit/signing/signed_fixtures.h"

namespace {

// Takes the fastest run rather than a mean, since other load on the machine only adds time: runs
// of 0.52, 0.48 and 0.50 s give 0.48. Each run is a whole program, so its start and exit count as
// well.
double best_seconds(const std::vector<std::string>& argv, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto result = vornw::testing::run(argv);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A verification that fails early would look fast, so a non-zero exit stops the whole
    // benchmark instead of counting as a time.
    if (result.exit_code != 0) {
      fmt::print(stderr, "{} exited with {}\n", argv[0], result.exit_code);
      std::exit(1);
    }
    best = std::min(best, seconds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  vornw::testing::TempDir dir("vornw-bench-probe-");
  auto pki = vornw::testkit::make_test_pki(dir.path() / "pki");
  // 100u << 20 is 104857600 bytes, large enough that reading and hashing the file should outweigh
  // starting the program.
  vornw::testkit::write_minimal_pe(dir / "plain.exe", 100u << 20);
  vornw::testkit::sign_pe(dir / "plain.exe", dir / "signed.exe", pki.publisher);
  const std::string file = (dir / "signed.exe").string();

  // Both programs check the same signed file against the same root; the probe is also told which
  // publisher to expect.
  double probe = best_seconds({VORNW_SIGNATURE_PROBE_EXE, "--file", file, "--expected-publisher",
                               vornw::testkit::kTestPublisher, "--trusted-roots", pki.root.string()},
                              rounds);
  double peer = best_seconds({"osslsigncode", "verify", "-CAfile", pki.root.string(), "-in", file}, rounds);
  fmt::print("{:<34} {:>10} {:>10} {:>7} {:>6}\n", "figure", "probe s", "peer s", "ratio", "goal");
  // A ratio above 1 means the probe is slower: 0.60 s against 0.50 s prints 1.20, just at the
  // goal.
  fmt::print("{:<34} {:>10.3f} {:>10.3f} {:>7.2f} {:>6}\n", "verify 100 MiB signed PE", probe, peer, probe / peer,
             "1.2");
  vornw::bench::report_figure("bench/legacy_install", "verify 100 MiB signed PE (osslsigncode verify)", probe, peer, "s",
                              "<= 1.20");
  return 0;
}
