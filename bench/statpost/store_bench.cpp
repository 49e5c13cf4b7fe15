// The first use of a failed-event store of about N MiB (data.db in UTF-16LE,
// as the library writes it) and one entry added to it, each timed, in a child
// process whose peak memory is read when it ends; beside python3 reading the
// same file's value and parsing it as JSON, in the same run.
//
//   bench_statpost_store [MiB]     (default 64)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_report.h"
#include "statpost/store.h"

// Builds a store in a temporary directory, lets two child processes read it one after the other,
// and sets their figures side by side. Each child writes to a pipe; reap drains it, then collects
// exit status and peak memory. Python is timed by the parent, from just before the spawn to the
// end of the wait, while the library's child times its own steps and sends them back as text. The
// store has to be complete on disk before either child starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One rejected report as the library keeps it (about 700 bytes).
std::string entry_text(std::size_t i) {
  // The index only varies the text: entry 100 gets scene-3, event-9 and a sign of 64 times 'e',
  // since 100 % 97 is 3, 100 % 13 is 9 and 100 % 6 is 4.
  const nlohmann::json properties = {{"guid", "g-1"}, {"role_id", ""}, {"role_lv", ""}, {"uid", "u-1"},
                                     {"scene", fmt::format("scene-{}", i % 97)}, {"count", i}};
  const nlohmann::json body = {{"account_id", "acc-7"},
                               {"appid", "100882"},
                               {"channel", "vorn_platform_100882"},
                               {"client_time", "2024-05-01 09:04:05.007"},
                               {"device_id", "0123456789abcdef0123456789abcdef"},
                               {"event_name", fmt::format("event-{}", i % 13)},
                               {"os", "PC"},
                               {"properties", properties},
                               {"sign", std::string(64, 'a' + static_cast<char>(i % 6))},
                               {"zone_offset", 8}};
  const nlohmann::json entry = {{"event_name", body["event_name"]},
                                {"reportdata", body},
                                {"reporturl", "https://telemetry.example.test/auth/report"}};
  return entry.dump();
}

// Writes ASCII text as UTF-16LE.
void put_utf16(std::ofstream& out, std::string_view text) {
  // The buffer starts as zeros, so filling the even bytes leaves each high byte 0: 'A' becomes 41
  // 00. This holds for ASCII only; a UTF-8 sequence would come out as one unit per byte.
  std::string units(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) units[2 * i] = text[i];
  out.write(units.data(), static_cast<std::streamsize>(units.size()));
}

// data.db with entries up to about `bytes` bytes; the number of entries.
std::size_t write_store(const fs::path& file, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  // The byte order mark, from which Python's utf-16 codec picks little-endian before dropping it.
  out.write("\xFF\xFE", 2);
  put_utf16(out, "[FENWICKDATA]\r\nDATA={");
  std::size_t written = 0, count = 0;
  // Counts characters, each two bytes on disk, so 64 MiB ends the loop at 33554432 characters. The
  // last entry may run past that, and the header is not counted.
  while (written < bytes / 2) {
    // Multiplying by 7919 keeps the keys distinct, so no member replaces another when parsed;
    // entry 1 gets 1eef padded with zeros to 32 digits.
    const std::string member = fmt::format("{}\"{:032x}\":{}", count ? "," : "", count * 7919, entry_text(count));
    put_utf16(out, member);
    written += member.size();
    ++count;
  }
  put_utf16(out, "}\r\n");
  return count;
}

// The defaults stand for failure: a pipe or spawn error returns an empty value, whose ok is false.
struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
  std::string out;
};

// Waits for the child; its peak memory.
Measured reap(pid_t pid, int out_fd, Clock::time_point started) {
  Measured m;
  char buffer[256];
  // Reads to end of file before waiting, because a child blocked on a full pipe would never exit.
  // The end comes only once every write end is closed, so callers close theirs first.
  for (ssize_t n; (n = ::read(out_fd, buffer, sizeof buffer)) > 0;) m.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out_fd);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// This process's peak memory so far, in MiB.
double peak_so_far() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of the label; atof passes over the blanks and stops at the unit kB.
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// The library: the holder built (the store read and parsed), then one entry added.
Measured ours(const fs::path& program_data) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto t0 = Clock::now();
    vornw::statpost::CUtils utils(program_data);
    const auto t1 = Clock::now();
    // Taken before the entry is added, since the high-water mark would then include the memory of
    // the add.
    const double first_peak = peak_so_far();
    utils.AddFailedEvent(nlohmann::json::parse(entry_text(1)));
    const auto t2 = Clock::now();
    // main scans these three numbers back in the same order. The child leaves by _exit so that it
    // does not flush stdio buffers or run exit handlers copied from the parent.
    const std::string text = fmt::format("{} {} {}", std::chrono::duration<double>(t1 - t0).count(),
                                         std::chrono::duration<double>(t2 - t1).count(), first_peak);
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  return reap(pid, pipe_fds[0], started);
}

constexpr const char* kPythonRead = R"(import json, sys
text = open(sys.argv[1], 'rb').read().decode('utf-16')
for line in text.split('\r\n'):
    if line[:5].lower() == 'data=':
        print(len(json.loads(line[5:])))
        break
)";

Measured python(const fs::path& file) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so python3 keeps the pipe only as descriptor 1, and its
  // exit ends the stream for the reader.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>(VORNW_BENCH_PYTHON3), const_cast<char*>("-c"), const_cast<char*>(kPythonRead),
                  const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const auto started = Clock::now();
  const int rc = ::posix_spawn(&pid, VORNW_BENCH_PYTHON3, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  return reap(pid, pipe_fds[0], started);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 64;
  char pattern[] = "/tmp/vornw-bench-store-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path program_data = pattern;
  const fs::path file = vornw::statpost::FailedEventsPath(program_data);
  const std::size_t count = write_store(file, mib << 20);
  const double file_mib = static_cast<double>(fs::file_size(file)) / (1 << 20);

  const Measured peer = python(file);
  const Measured mine = ours(program_data);
  std::error_code ec;
  // Runs before the results are checked, so the store is removed after a failed reader too; the
  // error_code overload reports a failed removal without throwing.
  fs::remove_all(program_data, ec);
  if (!peer.ok || !mine.ok) {
    std::printf("  a reader failed (ours %d, python3 %d)\n", mine.ok, peer.ok);
    return 1;
  }
  double first_use = 0, add = 0, first_peak = 0;
  std::sscanf(mine.out.c_str(), "%lf %lf %lf", &first_use, &add, &first_peak);
  std::printf("A failed-event store of %.1f MiB (%zu entries), UTF-16LE\n", file_mib, count);
  std::printf("  first use (read and parse)  %.3f s, then one entry added %.3f s\n", first_use, add);
  std::printf("  peak memory                 %.1f MiB after the first use, %.1f MiB in all\n", first_peak,
              mine.peak_mib);
  std::printf("  python3 read and parse      %.3f s, peak memory %.1f MiB\n", peer.seconds, peer.peak_mib);
  std::printf("  ratio time %.2fx, memory at the first use %.2fx\n", first_use / peer.seconds,
              first_peak / peer.peak_mib);
  const std::string figure = fmt::format("first use of a {} MiB failed-event store (python3 json)", mib);
  vornw::bench::report_figure("bench/statpost", figure, first_use, peer.seconds, "s", "<= 1.50");
  vornw::bench::report_figure("bench/statpost", figure + ", peak memory", first_peak, peer.peak_mib, "MiB",
                              "<= 1.50");
  return 0;
}
