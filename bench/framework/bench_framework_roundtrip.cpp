// Command round trip, p50 and p99 over 1,000 calls, beside the engine's raw
// script-message echo in the same page. The page makes each call after the
// previous one was answered, so the time between two arrivals at the host is
// one whole round trip (page → host → page). Needs a display:
//   cmake/with-display.sh build/bench/bench_framework_roundtrip [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/dispatch.h"
#include "framework_test_assets.h"
#include "bench/bench_report.h"

using namespace vornw::framework;
using Clock = std::chrono::steady_clock;

namespace {

// Times echo commands sent through the dispatcher against raw script-message echoes made by the
// same page. The main thread configures a Builder whose setup callback starts a detached worker;
// the worker opens the page, waits for it, runs a warm-up and then the measured run, and prints
// the figures. Meanwhile the command handler and the raw echo hook each append arrival times to
// their own Stamps, and the gaps between those times are the latencies. The worker reports its
// result through `code` and app.exit, and main turns that into the exit status.
struct Stamps {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  void mark() {
    std::lock_guard lock(mutex);
    at.push_back(Clock::now());
  }
};

// p50 and p99 of the gaps between successive arrivals, in milliseconds.
std::pair<double, double> percentiles(const std::vector<Clock::time_point>& at) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < at.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
  // Fewer than two arrivals leave no gap to rank; the zeros returned here are why the ratio
  // printed at the end checks its divisor.
  if (gaps.empty()) return {0, 0};
  std::sort(gaps.begin(), gaps.end());
  // The rank is cut down to an index: with 1000 gaps, p 0.50 takes index 500 and p 0.99 takes
  // index 990. The min keeps the index inside the vector.
  auto pick = [&](double p) { return gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(p * gaps.size()))]; };
  return {pick(0.50), pick(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto commands = std::make_shared<Stamps>();
  auto raw = std::make_shared<Stamps>();
  Dispatcher d;
  d.add("echo", command::plain(
                    [commands](Json v) -> vornw::Result<Json> {
                      commands->mark();
                      return v;
                    },
                    command::required<Json>("value")));
  AppConfig config;
  config.assets = &framework_test_assets();
  config.permissions = {{"allow-bench", {"echo"}}};
  config.capabilities = {{"bench", {"main"}, {"vornw://localhost"}, {"echo"}}};
  config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
  int code = 1;
  Builder builder;
  builder.config(config).web_extension_dir(VORNW_WEBEXT_DIR).invoke_handler(d.handler()).setup([&](const App& app) {
    std::thread([app, calls, &code, commands, raw] {
      WindowSettings s;
      s.label = "main";
      s.url = "bench.html";
      s.raw_echo_for_testing = [raw] { raw->mark(); };
      auto w = app.create_window(s);
      if (!w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        app.exit(1);
        return;
      }
      // At most 200 tries with 25 ms between them, so about 5 s of sleep plus the time of the
      // evaluations.
      for (int i = 0; i < 200; ++i) {
        auto ready = w->evaluate_for_testing("return window.__ready === true;");
        if (ready && *ready == Json(true)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      // Warm up both paths, then measure.
      (void)w->evaluate_for_testing("return await window.__runBench(100);");
      // Dropping the warm-up marks also keeps the pause between the two runs from counting as a
      // gap.
      commands->at.clear();
      raw->at.clear();
      // One call more than asked for, because n + 1 arrivals give n gaps: 1000 calls need 1001
      // arrivals.
      auto r = w->evaluate_for_testing("return await window.__runBench(" + std::to_string(calls + 1) + ");");
      if (!r) {
        std::fprintf(stderr, "bench failed: %s\n", r.error().c_str());
        app.exit(1);
        return;
      }
      auto [c50, c99] = percentiles(commands->at);
      auto [r50, r99] = percentiles(raw->at);
      std::printf("command round trip (%d calls):  p50 %.3f ms  p99 %.3f ms\n", calls, c50, c99);
      std::printf("raw script-message echo:        p50 %.3f ms  p99 %.3f ms\n", r50, r99);
      vornw::bench::report_figure("bench/framework", "command round trip p50 (raw script-message echo)", c50, r50,
                                  "ms", "<= 2.00");
      vornw::bench::report_figure("bench/framework", "command round trip p99 (raw script-message echo)", c99, r99,
                                  "ms", "<= 2.00");
      std::printf("ratio (goal at most 2):         p50 %.2f     p99 %.2f\n", r50 > 0 ? c50 / r50 : 0.0,
                  r99 > 0 ? c99 / r99 : 0.0);
      // Set before app.exit, so that main finds 0 once the run has ended; the failure paths leave
      // it at 1.
      code = 0;
      app.exit(0);
    }).detach();
    return vornw::Status{};
  });
  auto status = builder.run_for_testing();
  if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
  return status ? code : 1;
}
