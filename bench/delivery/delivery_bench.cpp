// Game delivery beside its peer tools, in one run on the same files:
//   - download_package beside a bare `curl -o` of the same URL (CDN double,
//     throttled so that curl needs 10 s or more): wall time and CPU;
//   - the package MD5 beside md5sum;
//   - extracting a stored and a deflated package beside `unzip -q`, with the
//     peak memory of the extracting process. Each side starts on a disk with
//     nothing left to write back and without the other side's files.
// Every row takes the median of its rounds (3 unless --rounds says), the two
// sides taking turns going first.
// The download part runs in a private network namespace (root).
//
//   bench_delivery [--md5-mib N] [--stored-mib N] [--deflated-mib N]
//                  [--download-mib N] [--rate-mib N] [--rounds N] [--dir FOLDER]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/random_file.h"
#include "base/test_support.h"
#include "framework/app.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/commands.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/game_delivery/package_download.h"
#include "shell/game_delivery/package_extract.h"
#include "shell/game_delivery/package_md5.h"
#include "shell/game_delivery/task_progress.h"
#include "testkit/services/cdn_double.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornw;
using namespace vornw::shell;

// Reads the steady clock, so an adjustment of the system's time during a run cannot shorten,
// lengthen or negate a figure.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its own copy, so sorting leaves the caller's rounds in order. Index size / 2 is the middle
// of an odd count (3 rounds: element 1) and the upper middle of an even one (4 rounds: element 2).
// The list must not be empty; main's floor of one round and the early returns after a failed round
// see to that.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The kernel's counters only grow, so callers take a reading before and after and subtract. With
// RUSAGE_CHILDREN a child's time shows up only once it has been waited for.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Text-like data that deflate shrinks about four times.
void write_text_file(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  // The seed is fixed, so the same size gives the same text in each run and deflate meets the same
  // work.
  std::uint64_t x = 88172645463325252ull;
  std::string line;
  std::size_t written = 0;
  // The size is tested before a line is added, so the file ends on a whole line and may exceed mib
  // << 20 bytes by less than one line.
  while (written < (mib << 20)) {
    line.clear();
    for (int w = 0; w < 12; ++w) {
      // A xorshift step. The state must never be zero, as zero would only yield zero again.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Only 5000 different words, word0 to word4999, in irregular order: the repeats give deflate
      // its matches.
      line += "word" + std::to_string(x % 5000) + ' ';
    }
    line += '\n';
    out << line;
    written += line.size();
  }
}

// Made for figures where less is better: 11 s against a peer's 10 s is a ratio of 1.10, which
// meets a goal of 1.20. A missed goal is only printed and reported; it does not change the exit
// status of the program.
void print_ratio(const char* what, double ours, double peer, double goal, const char* unit = "s") {
  std::printf("  %-34s ours %8.3f  peer %8.3f  ratio %5.2f  goal <= %.2f  %s\n", what, ours, peer, ours / peer, goal,
              ours / peer <= goal ? "met" : "MISSED");
  char goal_text[32];
  std::snprintf(goal_text, sizeof goal_text, "<= %.2f", goal);
  vornw::bench::report_figure("bench/delivery", what, ours, peer, unit, goal_text);
}

// Holds what the comparisons share: the work folder, the delivery settings, a headless app with
// its delivery state, and the memory peaks. Each comparison makes its own input in dir_, times
// both sides and prints the medians. It returns false when a side fails, which ends the run, while
// a missing network namespace counts as true. memory_summary works on what earlier calls of
// extraction left in peaks_, so it has to come after them.
class Bench {
 public:
  explicit Bench(fs::path dir) : dir_(std::move(dir)) {
    framework::Builder builder;
    builder.manage(settings_);
    app_ = *builder.build_headless_for_testing();
    state_ = game_delivery_state_new();
  }

  // extract_package and download_package are handed a task id besides the state, so each run of
  // ours first registers a task of its own and no round works on the task of an earlier one.
  std::string add_task() {
    auto id = next_task_id(*state_).value();
    (void)state_->with_data([&](GameDeliveryData& d) {
      DeliveryTaskEntry entry;
      entry.task.task_id = id;
      entry.task.game_id = "82";
      d.tasks.emplace(id, entry);
    });
    return id;
  }

  bool md5(std::size_t mib, int rounds) {
    const fs::path file = dir_ / "md5.bin";
    vornw::bench::write_random_file(file, mib);
    std::printf("MD5 of %zu MiB, %d rounds\n", mib, rounds);
    // The first 32 characters of md5sum's output are the digest; the file name follows. This
    // untimed pass also reads the whole file, so the first timed round is not the first to do so.
    const std::string expected = vornw::testing::run({"md5sum", "-b", file.string()}).out.substr(0, 32);
    std::vector<double> ours, peer;
    for (int i = 0; i < rounds; ++i) {
      std::string tool_digest, our_digest;
      const auto run_tool = [&] {
        const auto start = Clock::now();
        tool_digest = vornw::testing::run({"md5sum", "-b", file.string()}).out.substr(0, 32);
        peer.push_back(seconds_since(start));
      };
      const auto run_ours = [&] {
        const auto start = Clock::now();
        auto digest = file_md5_certutil(file);
        ours.push_back(seconds_since(start));
        // A failed digest is compared as an empty string, so it ends the benchmark below like a
        // wrong one.
        our_digest = digest ? *digest : std::string();
      };
      // The two take turns going first.
      if (i % 2 == 0) run_tool(), run_ours();
      else run_ours(), run_tool();
      // Checked in each round, so that the time of a wrong digest never enters a median.
      if (our_digest != expected || tool_digest != expected) {
        std::printf("  digests differ\n");
        return false;
      }
    }
    print_ratio("file_md5_certutil / md5sum (s)", median(ours), median(peer), 1.1);
    fs::remove(file);
    return true;
  }

  // Extracts in a child process so that its peak memory is its own.
  static std::pair<double, long> timed_extract(Bench& bench, const fs::path& package, const fs::path& target) {
    // The clock starts before the fork and stops after the wait, so the figure includes starting
    // the child and registering its task, much as the peer's figure includes starting unzip.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    // The child works on a copy of the parent's memory, so the task it adds never reaches the
    // parent's state. It leaves through _exit, which runs no destructors and does not write out
    // buffered output inherited from the parent a second time.
    if (pid == 0) {
      const auto id = bench.add_task();
      // The extraction counts as done only when place() succeeds too, and the time of place() is
      // part of the figure.
      auto done = extract_package(delivery_services(bench.app_), *bench.state_, id, package, target, new_cancel_flag());
      ::_exit(done && done->place() ? 0 : 1);
    }
    int status = 0;
    // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak of
    // all children waited for so far, zip and unzip among them.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = seconds_since(start);
    // A child that exits with an error or is killed by a signal gives -1 seconds, which the caller
    // tests for. On success the second value is the peak in KiB, the unit of ru_maxrss on Linux.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
    return {seconds, usage.ru_maxrss};
  }

  bool extraction(const char* kind, std::size_t mib, bool deflate, int rounds) {
    const fs::path src = dir_ / "src";
    fs::create_directories(src);
    // One big entry and a few small ones; the big one is what memory must not follow.
    if (deflate) {
      write_text_file(src / "data.pak", mib);
    } else {
      vornw::bench::write_random_file(src / "data.pak", mib);
    }
    vornw::bench::write_random_file(src / "small.bin", 1);
    const fs::path package = dir_ / "package.zip";
    // zip adds to an archive that already exists, so one left by an earlier call has to go first.
    fs::remove(package);
    // -0 stores the entries and -6 deflates them. Changing into the folder first keeps the entry
    // names free of its path.
    const auto zipped = vornw::testing::run(
        {"sh", "-c", "cd '" + src.string() + "' && zip -q " + (deflate ? "-6" : "-0") + " '" + package.string() + "' data.pak small.bin"});
    if (zipped.exit_code != 0) return false;
    std::printf("Extracting a %s package of %zu MiB (%.0f MB on disk), %d rounds\n", kind, mib,
                fs::file_size(package) / 1e6, rounds);
    std::vector<double> ours, peer;
    long peak = 0;
    const fs::path out_unzip = dir_ / "out-unzip", out_ours = dir_ / "out-ours";
    // Each side starts with the other's output gone and every dirty page
    // written back, so that neither pays for the other's write-back; the two
    // take turns going first.
    const auto clean = [&] {
      fs::remove_all(out_unzip);
      fs::remove_all(out_ours);
      ::sync();
    };
    const auto run_unzip = [&] {
      // Cleaning comes before the clock starts, so the removal and the sync are not timed.
      clean();
      const auto start = Clock::now();
      if (vornw::testing::run({"unzip", "-q", "-o", package.string(), "-d", out_unzip.string()}).exit_code != 0) {
        std::printf("  unzip failed\n");
        return false;
      }
      peer.push_back(seconds_since(start));
      return true;
    };
    const auto run_ours = [&] {
      clean();
      auto [seconds, rss] = timed_extract(*this, package, out_ours);
      if (seconds < 0) {
        std::printf("  extract_package failed\n");
        return false;
      }
      ours.push_back(seconds);
      // Memory keeps the highest peak of all rounds, not the median, so a single high round still
      // shows.
      peak = std::max(peak, rss);
      return true;
    };
    for (int i = 0; i < rounds; ++i) {
      // Rounds 0, 2 and so on start with unzip, the others with ours. The && skips the second side
      // once the first has failed.
      const bool done = i % 2 == 0 ? run_unzip() && run_ours() : run_ours() && run_unzip();
      if (!done) return false;
    }
    print_ratio("extract_package / unzip -q (s)", median(ours), median(peer), 1.2);
    std::printf("  peak memory of the extracting process: %ld KiB\n", peak);
    peaks_.push_back({mib, peak});
    fs::remove_all(src);
    clean();
    fs::remove(package);
    return true;
  }

  void memory_summary() {
    // A single peak has nothing to be compared with.
    if (peaks_.size() < 2) return;
    std::printf("Peak memory by entry size:");
    for (auto [mib, kib] : peaks_) std::printf("  %zu MiB -> %ld KiB", mib, kib);
    const bool flat = std::all_of(peaks_.begin(), peaks_.end(),
                                  [&](auto p) { return p.second < peaks_.front().second + 16 * 1024; });
    std::printf("  (%s)\n", flat ? "does not grow with the entry" : "GROWS");
  }

  bool download(std::size_t mib, std::size_t rate_mib, int rounds, const fs::path& cdn_program) {
    // Without the namespace the part is skipped and counts as passed, so the rest of the benchmark
    // also works for a user who is not root.
    if (!vornw::testing::enter_private_network()) {
      std::printf("Download: no private network namespace here, skipped\n");
      return true;
    }
    const fs::path package = dir_ / "download.bin";
    vornw::bench::write_random_file(package, mib);
    vornw::testing::CdnDouble cdn(cdn_program, dir_ / "cdn");
    nlohmann::json scenario = nlohmann::json::object();
    // The same salt goes into settings_ below, where sign_download_url uses it to sign the
    // address. The two literals have to stay equal.
    scenario["salt"] = "00112233445566778899aabbccddeeff";
    nlohmann::json file = nlohmann::json::object();
    file["path"] = "/Ardenthero_v1.zip";
    file["file"] = package.string();
    nlohmann::json throttle = nlohmann::json::object();
    throttle["path"] = "/Ardenthero_v1.zip";
    throttle["method"] = "GET";
    throttle["do"] = "throttle";
    // MiB per second to bytes per second: 24 becomes 25165824. With the default 256 MiB a download
    // then takes about 256 / 24 = 10.7 s, just above the 10 s wanted.
    throttle["bytes_per_sec"] = rate_mib << 20;
    scenario["files"] = nlohmann::json::array({file});
    scenario["faults"] = nlohmann::json::array({throttle});
    if (!cdn.start(scenario)) return false;
    settings_->cdn.domains = {"127.0.0.2/", "127.0.0.3/", "127.0.0.4/"};
    settings_->cdn.redir_data_salt = std::string("00112233445566778899aabbccddeeff");
    // Signed once, outside the timing; both sides fetch this same address in every round.
    const std::string url = sign_download_url(settings_->cdn, "http://127.0.0.2/Ardenthero_v1.zip");
    std::printf("Download of %zu MiB at %zu MiB/s from the CDN double, %d rounds\n", mib, rate_mib, rounds);

    const fs::path bare_file = dir_ / "bare.bin";
    const fs::path partial = dir_ / "Ardenthero_v1.zip.temp";
    // The partial file must go before each run: download_package continues from the bytes on disk,
    // so a leftover would shorten the next download.
    const auto clean = [&] {
      fs::remove(bare_file);
      fs::remove(partial);
      ::sync();
    };
    std::vector<double> ours_walls, bare_walls, shell_cpus, child_cpus, bare_cpus;
    const auto run_curl = [&] {
      clean();
      // run returns with curl's exit code, so curl has been waited for by then and the difference
      // is the CPU time of this one download.
      const double before = cpu_seconds(RUSAGE_CHILDREN);
      const auto start = Clock::now();
      const auto bare = vornw::testing::run({"curl", "-sS", "-f", "-o", bare_file.string(), url});
      bare_walls.push_back(seconds_since(start));
      bare_cpus.push_back(cpu_seconds(RUSAGE_CHILDREN) - before);
      if (bare.exit_code != 0) std::printf("  curl -o failed: %d\n", bare.exit_code);
      return bare.exit_code == 0;
    };
    const auto run_ours = [&] {
      clean();
      const auto id = add_task();
      const PackageSource source{"Ardenthero_v1.zip", url, "custom_url", fs::file_size(package), std::nullopt};
      // The two readings separate the CPU time spent in this process from that of the programs
      // download_package starts.
      const double self_before = cpu_seconds(RUSAGE_SELF);
      const double children_before = cpu_seconds(RUSAGE_CHILDREN);
      const auto start = Clock::now();
      auto done = download_package(delivery_services(app_), *state_, id, source, partial, new_cancel_flag());
      ours_walls.push_back(seconds_since(start));
      shell_cpus.push_back(cpu_seconds(RUSAGE_SELF) - self_before);
      child_cpus.push_back(cpu_seconds(RUSAGE_CHILDREN) - children_before);
      if (!done) std::printf("  download_package: %s\n", done.error().text.c_str());
      return done.has_value();
    };
    for (int i = 0; i < rounds; ++i) {
      const bool done = i % 2 == 0 ? run_curl() && run_ours() : run_ours() && run_curl();
      if (!done) return false;
    }
    clean();
    const double ours_wall = median(ours_walls), bare_wall = median(bare_walls), shell_cpu = median(shell_cpus),
                 child_cpu = median(child_cpus), bare_cpu = median(bare_cpus);
    print_ratio("download_package / curl -o (wall s)", ours_wall, bare_wall, 1.1);
    // Divides by the dearer of the two curls, the one under download_package or the bare one. With
    // 0.02 s for the shell, 0.50 s and 0.40 s for the curls, the ratio is 0.02 / 0.50 = 0.04,
    // within the goal.
    print_ratio("shell CPU / curl CPU (s)", shell_cpu, std::max(child_cpu, bare_cpu), 0.05);
    if (bare_wall < 10) std::printf("  note: curl took %.1f s, less than the 10 s the comparison wants\n", bare_wall);
    return true;
  }

  // The bytes of the package's GET replies in the CDN double's journal, once
  // it has journalled `replies` of them (a cut reply is journalled when it ends).
  static std::uint64_t bytes_sent(const vornw::testing::CdnDouble& cdn, const std::string& path, std::size_t replies) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Each pass counts the whole journal again from zero, so no reply is added twice.
      std::uint64_t sent = 0;
      std::size_t seen = 0;
      for (const auto& line : cdn.journal()) {
        if (line.value("method", "") != "GET" || line.value("path", "") != path) continue;
        // The type of the default decides the type read, so the count is taken as 64 bits and not
        // as an int.
        sent += line.value("bytes_sent", std::uint64_t{0});
        ++seen;
      }
      // After ten seconds the sum so far is returned, even when fewer replies were seen; the
      // caller gets no sign of that.
      if (seen >= replies || Clock::now() > end) return sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A package cut at 90 % of its bytes on the first GET: download_package
  // (which starts curl again from the bytes on disk) beside `curl -o`, cut the
  // same way, and `curl -C -` continuing it by hand.
  bool cut_and_resume(std::size_t mib, int rounds, const fs::path& cdn_program) {
    if (!vornw::testing::enter_private_network()) {
      std::printf("Cut and resume: no private network namespace here, skipped\n");
      return true;
    }
    const std::string path = "/Ardenthero_v2.zip";
    const fs::path package = dir_ / "cut.bin";
    vornw::bench::write_random_file(package, mib);
    const std::uint64_t size = fs::file_size(package);
    vornw::testing::CdnDouble cdn(cdn_program, dir_ / "cdn-cut");
    const std::string salt = "00112233445566778899aabbccddeeff";
    // files and faults are lists with one object each, hence the extra braces. As the fault
    // applies once, the second GET goes through.
    const nlohmann::json scenario = {
        {"salt", salt},
        {"files", {{{"path", path}, {"file", package.string()}}}},
        {"faults", {{{"path", path}, {"method", "GET"}, {"times", 1}, {"do", "cut"}, {"at_fraction", 0.9}}}}};
    settings_->cdn.domains = {"127.0.0.2/", "127.0.0.3/", "127.0.0.4/"};
    settings_->cdn.redir_data_salt = salt;
    const std::string url = sign_download_url(settings_->cdn, "http://127.0.0.2" + path);
    // The pause between two curl runs (the setting's default, 2 s): the
    // product waits it on purpose, so the time is compared without it.
    const double delay = static_cast<double>(settings_->curl_retry_delay_secs);
    std::printf("Download of %zu MiB cut at 90 %% and continued, %d rounds\n", mib, rounds);

    std::vector<double> ours, peer, ours_bytes, peer_bytes;
    const fs::path by_hand = dir_ / "cut-by-hand.bin";
    const fs::path partial = dir_ / "Ardenthero_v2.zip.temp";
    const auto clean = [&] {
      fs::remove(by_hand);
      fs::remove(partial);
      ::sync();
    };
    const auto run_curl = [&] {
      clean();
      // Started anew for each run of either side, since the cut must hit the first GET of that run
      // and bytes_sent adds up the whole journal. It happens before the clock starts.
      if (!cdn.start(scenario)) return false;
      const auto start = Clock::now();
      const auto cut = vornw::testing::run({"curl", "-s", "-o", by_hand.string(), url});
      // With -C - curl takes the offset from the size of the file the cut run left behind.
      const auto resumed = vornw::testing::run({"curl", "-sS", "-C", "-", "-o", by_hand.string(), url});
      peer.push_back(seconds_since(start));
      // The first curl has to fail: had it succeeded, there was no cut and nothing to compare. The
      // size check catches a continued file of the wrong length.
      if (cut.exit_code == 0 || resumed.exit_code != 0 || fs::file_size(by_hand) != size) {
        std::printf("  curl: the cut run exited %d, the resumed one %d\n", cut.exit_code, resumed.exit_code);
        return false;
      }
      // Two replies are awaited, the cut one and the one that continues it.
      peer_bytes.push_back(static_cast<double>(bytes_sent(cdn, path, 2)));
      return true;
    };
    const auto run_ours = [&] {
      clean();
      if (!cdn.start(scenario)) return false;
      const auto id = add_task();
      const PackageSource source{"Ardenthero_v2.zip", url, "custom_url", size, std::nullopt};
      const auto start = Clock::now();
      auto done = download_package(delivery_services(app_), *state_, id, source, partial, new_cancel_flag());
      ours.push_back(seconds_since(start));
      if (!done) {
        std::printf("  download_package: %s\n", done.error().text.c_str());
        return false;
      }
      ours_bytes.push_back(static_cast<double>(bytes_sent(cdn, path, 2)));
      return true;
    };
    for (int i = 0; i < rounds; ++i) {
      const bool done = i % 2 == 0 ? run_curl() && run_ours() : run_ours() && run_curl();
      if (!done) return false;
    }
    clean();
    // The double is stopped before the package it serves is removed.
    cdn.stop();
    fs::remove(package);
    const double mib_size = static_cast<double>(size) / (1 << 20);
    std::printf("  bytes sent in all: ours %.1f MiB, curl by hand %.1f MiB, the package %.1f MiB\n",
                median(ours_bytes) / (1 << 20), median(peer_bytes) / (1 << 20), mib_size);
    // Shows whether the download was continued or begun again. Continuing sends 0.9 + 0.1 = 1.0
    // times the size; beginning again would send 0.9 + 1.0 = 1.9 times, far beyond the goal of
    // 1.01.
    print_ratio("cut at 90 %: bytes sent / size (MiB)", median(ours_bytes) / (1 << 20), mib_size, 1.01, "MiB");
    std::printf("  %-34s %8.3f s (the pause between two curl runs)\n", "fixed delay: retry delay", delay);
    std::printf("  %-34s ours %8.3f  peer %8.3f  ratio %5.2f\n", "cut at 90 %: time / curl -C - (s)", median(ours),
                median(peer), median(ours) / median(peer));
    vornw::bench::report_figure("bench/delivery", "cut at 90 %: time / curl -C - by hand (s)", median(ours),
                                median(peer), "s", "-");
    // The pause has no counterpart among the peers, so the peer's figure is a plain 0 and there is
    // no goal.
    vornw::bench::report_figure("bench/delivery", "fixed delay: the pause between two curl runs", delay, 0, "s", "-");
    // Takes off one pause, as one cut calls for one restart. With 12.5 s for ours, 10 s for the
    // peer and a delay of 2 s, the ratio is 10.5 / 10 = 1.05 and the goal is met; with the pause
    // left in it would be 1.25.
    print_ratio("cut at 90 %: less the delay (s)", median(ours) - delay, median(peer), 1.1);
    return true;
  }

 private:
  fs::path dir_;
  // Held by shared pointer because the constructor hands it to the builder, while download and
  // cut_and_resume later set the CDN domains and the salt through it.
  std::shared_ptr<DeliverySettings> settings_ = std::make_shared<DeliverySettings>(DeliverySettings::from_environment());
  framework::App app_;
  std::shared_ptr<GameDeliveryState> state_;
  // One pair for each finished extraction: the size of the big entry in MiB and the peak in KiB.
  std::vector<std::pair<std::size_t, long>> peaks_;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t md5_mib = 1024, stored_mib = 1024, deflated_mib = 512, download_mib = 256, rate_mib = 24,
              cut_mib = 1024;
  int rounds = 3;
  fs::path dir;
  // Options come in pairs of name and value. A last name without a value is ignored, and so is an
  // unknown name, though its value must still be a number or std::stoul throws.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    // Handled before the number is parsed, since a folder name is not one.
    if (option == "--dir") {
      dir = argv[i + 1];
      continue;
    }
    const std::size_t value = std::stoul(argv[i + 1]);
    if (option == "--md5-mib") md5_mib = value;
    if (option == "--stored-mib") stored_mib = value;
    if (option == "--deflated-mib") deflated_mib = value;
    if (option == "--download-mib") download_mib = value;
    // At least 1, so the throttle is never told zero bytes per second.
    if (option == "--rate-mib") rate_mib = std::max<std::size_t>(value, 1);
    if (option == "--cut-mib") cut_mib = std::max<std::size_t>(value, 1);
    // At least one round, because median needs a sample.
    if (option == "--rounds") rounds = std::max(1, static_cast<int>(value));
  }
  // Remembers who made the folder: only a temporary one made here is removed whole at the end,
  // never one given with --dir.
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "bench-delivery-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string itself, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  bool ok;
  {
    // The inner block destroys the Bench, with its app and state, before the folder is removed.
    Bench bench(dir);
    // The && chain stops at the first part that fails. The second stored package is a sixteenth of
    // the first (1024 gives 64 MiB, never below 1), which gives memory_summary another entry size
    // to set beside the first. The comma expression turns its void result into true so that the
    // chain goes on.
    ok = bench.md5(md5_mib, rounds) && bench.extraction("stored", stored_mib, false, rounds) &&
         bench.extraction("stored", std::max<std::size_t>(stored_mib / 16, 1), false, rounds) &&
         bench.extraction("deflated", deflated_mib, true, rounds) && (bench.memory_summary(), true) &&
         bench.download(download_mib, rate_mib, rounds, VORNW_CDN_EXE) && bench.cut_and_resume(cut_mib, rounds, VORNW_CDN_EXE);
  }
  if (own_dir) fs::remove_all(dir);
  return ok ? 0 : 1;
}
