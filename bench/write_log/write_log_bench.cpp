// Entries per second of write_log with the file log switched on, on 1 and 8
// threads, beside raw write(2) of the same lines to an append-mode descriptor
// in the same run. Usage: bench_write_log [entries per thread]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/known_folders.h"
#include "shell/file_logger/file_logger.h"
#include "shell/linknode/linknode.h"
#include "bench/bench_report.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sets up a temporary program folder whose configuration turns the log on, then for one thread and
// for eight measures write_log and a bare write of one prepared line. The helper counts thread
// start and join in its time: 8 threads of 20000 entries in 2 s give 80000 per second. Program
// folder, log directory and switch have to be set before the first entry is logged.
template <class Body>
double entries_per_second(int threads, int per_thread, Body body) {
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while threads start; the rest is captured by
    // reference and outlives the threads, which are joined below.
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) body(t, i);
    });
  }
  for (auto& thread : pool) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(threads) * per_thread / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int per_thread = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string pattern = (fs::temp_directory_path() / "vornw-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "program");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // switch is read.
  std::ofstream(root / "program" / "linknode.cfg") << "[WebUrl]\r\ndebuggerlog=1\r\n";
  vornw::platform::set_program_dir_for_testing(root / "program");
  ::setenv("VORNW_LOG_DIR", (root / "log").c_str(), 1);
  vornw::shell::set_debug_switch_for_testing(std::nullopt);
  if (!vornw::shell::read_debug_switch()) {
    std::fprintf(stderr, "debug switch did not turn on\n");
    return 1;
  }

  // The same kind of line that write_log produces, for the raw peer.
  auto sample = vornw::shell::write_log_record(
      {vornw::DiagnosticLogLevel::Info, "bench.write_log", "基准测试日志条目。", nlohmann::json{{"i", 0}}});
  if (!sample) {
    std::fprintf(stderr, "%s\n", sample.error().c_str());
    return 1;
  }
  std::string line = vornw::shell::serialize_log_entry(*sample).value() + "\n";

  fmt::print("{:<10} {:>22} {:>22}\n", "threads", "write_log entries/s", "raw write(2) lines/s");
  for (int threads : {1, 8}) {
    double logged = entries_per_second(threads, per_thread, [](int t, int i) {
      vornw::shell::write_log(vornw::DiagnosticLogLevel::Info, "bench.write_log", "基准测试日志条目。",
                              nlohmann::json{{"i", i}, {"t", t}});
    });
    // O_APPEND sends each write to the current end of the file, so threads sharing the descriptor
    // do not overwrite one another. The second round adds to the first round's file.
    int fd = ::open((root / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    double raw = entries_per_second(threads, per_thread, [&](int, int) {
      if (::write(fd, line.data(), line.size()) < 0) std::abort();
    });
    ::close(fd);
    fmt::print("{:<10} {:>22.0f} {:>22.0f}\n", threads, logged, raw);
    vornw::bench::report_figure("bench/write_log", fmt::format("write_log, {} thread(s) (raw write(2))", threads),
                                logged, raw, "entries/s", "-");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
