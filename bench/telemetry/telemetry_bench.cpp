// Time of one telemetry_flush of N queued events (each its own curl post with
// a probe before it) beside a loop of N plain `curl --data-binary` posts of the
// same bodies to the same service double, in the same run, half before the
// flush and half after it. The transport runs a probe (`curl --version`)
// before every post, so the peer does too: the flush is held to at most 1.5
// times the peer's probes and posts together, one figure.
// Usage: bench_telemetry [events]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_report.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "shell/linknode/linknode.h"
#include "shell/records/json_text.h"
#include "shell/telemetry/telemetry_commands.h"
#include "shell/telemetry/telemetry_report.h"
#include "shell/telemetry/telemetry_store.h"
#include "testkit/events/recording_event_sink.h"
#include "testkit/services/harness.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace vornw;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "program");
  fs::create_directories(dir.path() / "services");
  platform::set_program_dir_for_testing(dir.path() / "program");
  ::setenv("ProgramData", (dir.path() / "ProgramData").c_str(), 1);
  shell::set_debug_switch_for_testing(false);
  const char* key = "bench-key";
  testkit::ServicesDouble service(dir.path() / "services",
                                  json{{"telemetry", {{"client", "shell"}, {"sign_key", key}, {"token", "tok"}}}});
  ::setenv("VORNW_TELEMETRY_ENDPOINT", service.http_url("/telemetry/").c_str(), 1);
  ::setenv("VORNW_TELEMETRY_PRIVATE_KEY", key, 1);

  const auto settings = shell::TelemetrySettings::from_environment();
  testkit::RecordingEventSink events;
  shell::TelemetryState state;
  auto init = shell::telemetry_init(settings, state, {"82", "vorn_platform_82", "0.1.0"});
  if (!init) {
    std::fprintf(stderr, "%s\n", init.error().c_str());
    return 1;
  }
  // N reports waiting in data.db, and the same bodies for the peer.
  shell::PendingQueue queue;
  std::vector<std::string> bodies;
  const auto session = state.with_data([](TelemetrySession& s) { return s; }).value();
  for (int i = 0; i < count; ++i) {
    auto report = shell::build_signed_report(settings, session, "bench_event",
                                             json{{"i", i}, {"page", "首页"}});
    TelemetryQueuedEvent e;
    e.event_id = shell::issue_event_id(&queue);
    e.event = "bench_event";
    e.report_url = report.url;
    e.report_body = report.body;
    bodies.push_back(write_json_value(report.body));
    queue.push_back(std::move(e));
  }
  if (!shell::save_pending_events(queue)) return 1;

  const std::string url = service.http_url("/telemetry/auth/report");
  // The peer takes the flush's steps in the flush's order, a probe before each
  // post. Half of the peer's posts run before the flush and half after it, so
  // that a load that rises or falls during the run weighs on both sides alike.
  double peer_s = 0;
  const auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  const auto peer_posts = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto start = Clock::now();
      platform::ProcessOptions probe;
      probe.program = "curl";
      probe.args = {"--version"};
      auto probed = platform::run_process(probe);
      if (!probed || probed->exit_code != 0) return false;
      platform::ProcessOptions post;
      post.program = "curl";
      post.args = {"--silent", "--fail", "--header", "Content-Type: application/json", "--header",
                   "Authorization:BEARERtok", "--data-binary", bodies[i], url};
      auto ran = platform::run_process(post);
      if (!ran || ran->exit_code != 0) return false;
      peer_s += seconds_since(start);
    }
    return true;
  };
  if (!peer_posts(0, bodies.size() / 2)) return 1;

  const auto start = Clock::now();
  auto flushed = shell::telemetry_flush(settings, events, state, std::nullopt);
  const double flush_s = seconds_since(start);
  if (!flushed || flushed->flushed_count != static_cast<std::uint32_t>(count)) {
    std::fprintf(stderr, "flush failed: %s\n", flushed ? "events kept" : flushed.error().c_str());
    return 1;
  }
  if (!peer_posts(bodies.size() / 2, bodies.size())) return 1;

  const double ratio = flush_s / peer_s;
  fmt::print("{:<40} {:>10} {:>18} {:>8} {:>8}\n", "figure", "shell s", "curl probe+post s", "ratio", "goal");
  fmt::print("{:<40} {:>10.3f} {:>18.3f} {:>8.2f} {:>8} {}\n", fmt::format("flush of {} queued events", count), flush_s,
             peer_s, ratio, "<= 1.50", ratio <= 1.5 ? "met" : "MISSED");
  vornw::bench::report_figure("bench/telemetry",
                              fmt::format("flush of {} queued events (curl --version + curl post each)", count), flush_s,
                              peer_s, "s", "<= 1.50");
  return 0;
}
