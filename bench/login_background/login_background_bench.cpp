// The login background's two paths on a 20 MiB image: a download from the
// services double (stored and Base64-encoded) beside `curl -s URL | base64 -w0`,
// and a fresh cache hit beside `base64 -w0 FILE`. Each figure is the best of a
// few rounds; VORNW_BENCH_QUICK=1 takes a 2 MiB image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench/bench_report.h"
#include "shell/background_cache/background_cache.h"
#include "shell/background_cache/login_background.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/legacy_sdk/http_client.h"
#include "testkit/services/harness.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A failed call is not a figure: the benchmark stops on the first one.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "login_background_bench: %s\n", what.c_str());
  std::exit(1);
}

double best_seconds(int rounds, const std::function<void()>& body) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const bool quick = std::getenv("VORNW_BENCH_QUICK") != nullptr;
  const std::size_t size = quick ? 2 * 1024 * 1024 : vornw::shell::kBackgroundImageMaxBytes;
  const int rounds = quick ? 2 : 3;
  vornw::testing::Sandbox box;
  vornw::testkit::TempDir work;
  vornw::testkit::ServicesDouble services(
      work.path(), {{"login_background",
                     {{"images", {{"big", {{"content_type", "image/png"}, {"size", size}}}}},
                      {"configs", {{"big", {{"backgroundUrl", "../image/big"}}}}}}}});
  const std::string config = services.http_url("/backgrounds/config/big");
  const std::string image = services.http_url("/backgrounds/image/big");
  const fs::path cache = box.program() / "cache" / "background";

  const vornw::shell::LoginBackgroundSettings settings;
  // Download: clear the cache each round so every resolution fetches.
  const double remote = best_seconds(rounds, [&] {
    fs::remove_all(cache);
    auto r = vornw::shell::resolve_login_background(settings, config);
    if (!r || r->source != "remote") fail("the download failed: " + (r ? "source " + r->source : r.error()));
  });
  const std::string curl_cmd = fmt::format("bash -o pipefail -c \"curl -s -f --noproxy '*' '{}' | base64 -w0 > /dev/null\"", image);
  const double curl = best_seconds(rounds, [&] {
    if (std::system(curl_cmd.c_str()) != 0) fail("curl | base64 failed");
  });

  // Cache hit: the entry stored by the last download round stays fresh.
  auto hit_path = vornw::shell::resolve_login_background(settings, config);
  if (!hit_path || hit_path->source != "cache") fail("the stored download is not a cache hit");
  const double cached = best_seconds(rounds, [&] {
    auto r = vornw::shell::resolve_login_background(settings, config);
    if (!r || r->source != "cache") fail("the cache hit failed");
  });
  const std::string base64_cmd =
      fmt::format("base64 -w0 '{}' > /dev/null", hit_path->cache_path);
  const double base64 = best_seconds(rounds, [&] {
    if (std::system(base64_cmd.c_str()) != 0) fail("base64 failed");
  });

  std::printf("login background, %zu bytes\n", size);
  std::printf("  download: %.3f s   curl | base64: %.3f s   ratio %.2f (goal <= 2.00)\n", remote, curl, remote / curl);
  std::printf("  cache hit: %.3f s   base64 FILE: %.3f s   ratio %.2f (goal <= 2.00)\n", cached, base64, cached / base64);
  vornw::bench::report_figure("bench/login_background", "download and encode", remote, curl, "s", "<= 2.00");
  vornw::bench::report_figure("bench/login_background", "cache hit and encode", cached, base64, "s", "<= 2.00");
  return 0;
}
