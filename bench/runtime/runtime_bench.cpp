// runtime_bench [rounds]: a 1312-byte WM_COPYDATA send to a window of another
// process (p50, goal 2x; p99, goal 3x) beside a raw Unix-socket request of the
// same bytes and its 8-byte answer on one open connection, the two taking
// turns in blocks of rounds; process_running("launcher.exe") beside `pgrep -x
// launcher.exe`.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_report.h"
#include "platform/message_window.h"
#include "platform/process.h"
#include "shell/game_runtime/process_probe.h"

using Clock = std::chrono::steady_clock;
namespace pf = vornw::platform;

namespace {

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

template <class F>
std::vector<double> time_rounds(int rounds, F&& f) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  return us;
}

// The receiving process: one window answering copy-data with 1.
pid_t start_window_peer(const std::string& title) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  pf::register_window_class("BenchPeer", [](pf::WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t) -> std::int64_t {
    return m == pf::WM_COPYDATA ? 1 : 0;
  });
  if (!pf::create_window("BenchPeer", title)) ::_exit(1);
  pf::Msg msg;
  while (pf::get_message(msg) > 0) pf::dispatch_message(msg);
  ::_exit(0);
}

// The raw peer: reads 1312 bytes, answers 8, on one connection.
pid_t start_raw_peer(int fd, int other_end) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(other_end);
  char buffer[1312];
  for (;;) {
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
      if (n <= 0) ::_exit(0);
      got += static_cast<std::size_t>(n);
    }
    const std::uint64_t answer = 1;
    if (::send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) ::_exit(0);
  }
}

void row(const std::string& figure, double ours, double peer, double goal) {
  fmt::print("{:<34} {:>12.1f} {:>12.1f} {:>8.2f} {:>8}\n", figure, ours, peer, ours / peer, fmt::format("<= {:.2f}", goal));
  vornw::bench::report_figure("bench/runtime", figure, ours, peer, "us", fmt::format("<= {:.2f}", goal));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string title = fmt::format("Bench.Peer.{}", ::getpid());
  const pid_t window_peer = start_window_peer(title);
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  const pid_t raw_peer = start_raw_peer(pair[1], pair[0]);
  ::close(pair[1]);

  std::optional<pf::WindowHandle> window;
  for (int i = 0; i < 500 && !window; ++i) {
    window = pf::find_window(std::nullopt, title);
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!window) {
    std::fprintf(stderr, "runtime_bench: the window peer did not come up\n");
    return 1;
  }
  const std::vector<std::uint8_t> bytes(1312, 0x5A);
  // A call that fails is not a figure: the benchmark stops on the first one.
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "runtime_bench: %s\n", what.c_str());
    std::exit(1);
  };
  const auto copy_data_send = [&] {
    const auto answer = pf::send_copy_data(*window, 0, 10025, bytes);
    if (!answer || *answer != 1) fail("the copy-data send was not answered with 1");
  };
  const auto raw_round_trip = [&] {
    if (::send(pair[0], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      fail("the raw peer's request was not sent whole");
    std::uint64_t answer = 0;
    std::size_t got = 0;
    while (got < sizeof answer) {
      const ssize_t n = ::recv(pair[0], reinterpret_cast<char*>(&answer) + got, sizeof answer - got, 0);
      if (n <= 0) fail("the raw peer closed its connection");
      got += static_cast<std::size_t>(n);
    }
    if (answer != 1) fail("the raw peer did not answer 1");
  };
  // The two take turns in blocks of rounds: each is measured warm, as in a
  // run of its own, and a burst of load on a shared machine falls on both
  // alike rather than on whichever happened to run at the time.
  constexpr int kBlock = 200;
  std::vector<double> copy_data_us, raw_us;
  copy_data_us.reserve(rounds);
  raw_us.reserve(rounds);
  for (int done = 0; done < rounds; done += kBlock) {
    const int block = std::min(kBlock, rounds - done);
    for (double us : time_rounds(block, copy_data_send)) copy_data_us.push_back(us);
    for (double us : time_rounds(block, raw_round_trip)) raw_us.push_back(us);
  }
  const auto copy_data = percentiles(std::move(copy_data_us));
  const auto raw = percentiles(std::move(raw_us));

  const int probe_rounds = std::max(20, rounds / 20);
  // No launcher.exe runs here: both must say so (pgrep's status 1).
  const auto probe = percentiles(time_rounds(probe_rounds, [&] {
    const auto running = vornw::shell::process_running("launcher.exe");
    if (!running || *running) fail("process_running failed or found a launcher.exe");
  }));
  const auto pgrep = percentiles(time_rounds(probe_rounds, [&] {
    const auto result = pf::run_process({.program = "pgrep", .args = {"-x", "launcher.exe"}});
    if (!result || result->exit_code != 1) fail("pgrep -x launcher.exe did not run or found one");
  }));

  fmt::print("{:<34} {:>12} {:>12} {:>8} {:>8}\n", "figure (microseconds)", "ours", "peer", "ratio", "goal");
  row("copy-data 1312 B send, p50", copy_data.p50, raw.p50, 2);
  row("copy-data 1312 B send, p99", copy_data.p99, raw.p99, 3);
  row("process_running vs pgrep -x, p50", probe.p50, pgrep.p50, 1);
  row("process_running vs pgrep -x, p99", probe.p99, pgrep.p99, 1);

  std::fflush(stdout);
  ::kill(window_peer, SIGKILL);
  ::close(pair[0]);
  ::waitpid(window_peer, nullptr, 0);
  ::waitpid(raw_peer, nullptr, 0);
  return 0;
}
