// A whole delivery task, delivery_task_create to `completed` (the forced game
// update answering at once), beside the same work done by the peer tools one
// after another in the same run: `curl -o` of the package, `md5sum` of it and
// `unzip -q` into a folder. The CDN double serves the package in a private
// network namespace (root).
//
//   bench_delivery_road [--mib N] [--rounds N] [--dir FOLDER] [--log FOLDER]
//
// The figures are the medians of the rounds (3 unless --rounds says); the
// order of the task and the peers alternates from round to round.
//
// --log keeps the shell's log of the run (JSON lines with their times) in
// FOLDER, to see where the time goes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "bench/bench_report.h"
#include "bench/random_file.h"
#include "framework/app.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/commands.h"
#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/delivery_pipeline.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/game_delivery/package_md5.h"
#include "shell/legacy_paths/legacy_db.h"
#include "shell/linknode/linknode.h"
#include "shell/signature_probe/signature_check.h"
#include "testkit/services/cdn_double.h"
#include "testkit/signing/signed_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vornw;
using namespace vornw::shell;

constexpr const char* kSalt = "3a2d1b0c9e8f5f2b8c0e9a7d4b1c8e6f";
constexpr const char* kPackage = "Ardenthero_v202603031.zip";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A client tree with one large data file of pseudo-random bytes; its client
// and its updater carry the publisher's signature, which the installation
// checks.
void write_tree(const fs::path& tree, std::size_t mib, const vornw::testkit::SigningIdentity& publisher) {
  fs::create_directories(tree / "Config");
  fs::create_directories(tree / "Data");
  vornw::testkit::sign_elf(VORNW_ARDENT_DOUBLE, tree / "Ardent.exe", publisher);
  vornw::testkit::sign_elf(VORNW_LAUNCHER_DOUBLE, tree / "launcher.exe", publisher);
  std::ofstream(tree / "Config" / "serverlist.ini") << "[Server]\n";
  vornw::bench::write_random_file(tree / "Data" / "world.pak", mib);
}

// Hands each delivery:task_state_changed payload to `seen`.
class StageClock final : public EventSink {
 public:
  explicit StageClock(std::function<void(const nlohmann::json&)> seen) : seen_(std::move(seen)) {}
  Status send(std::string_view event, EventTarget, std::string json_text) override {
    if (event == events::delivery_task_state_changed.name) seen_(nlohmann::json::parse(json_text));
    return {};
  }

 private:
  std::function<void(const nlohmann::json&)> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = std::getenv("VORNW_BENCH_QUICK") ? 64 : 1024;
  fs::path dir = fs::temp_directory_path();
  std::optional<fs::path> log_dir;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--mib") mib = std::stoul(argv[i + 1]);
    if (key == "--dir") dir = argv[i + 1];
    if (key == "--log") log_dir = argv[i + 1];
    if (key == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  if (!vornw::testing::enter_private_network()) {
    std::printf("no private network namespace here (run as root)\n");
    return 1;
  }
  const fs::path root = dir / "vornw-bench-delivery-road";
  fs::remove_all(root);
  fs::create_directories(root);
  const auto pki = vornw::testkit::make_test_pki(root / "pki");
  write_tree(root / "tree", mib, pki.publisher);
  const fs::path package = root / "package.zip";
  if (vornw::testing::run({"/bin/sh", "-c", "cd '" + (root / "tree").string() + "' && zip -q -0 -r '" +
                                                package.string() + "' ."})
          .exit_code != 0) {
    std::printf("zip failed\n");
    return 1;
  }
  const std::string md5 = file_md5_certutil(package).value();

  vornw::testing::CdnDouble cdn(VORNW_CDN_EXE, root / "cdn");
  const nlohmann::json scenario = {
      {"salt", kSalt},
      {"files",
       {{{"path", "/vornnet/82_clientfile_md5.ini"}, {"body", std::string(kPackage) + " | " + md5 + "\n"}},
        {{"path", std::string("/") + kPackage}, {"file", package.string()}}}}};
  if (!cdn.start(scenario)) {
    std::printf("the CDN double did not start\n");
    return 1;
  }
  DeliverySettings settings = DeliverySettings::from_environment();
  settings.cdn = {{"127.0.0.2/", "127.0.0.3/", "127.0.0.4/"}, std::string(kSalt)};
  if (log_dir) {
    fs::create_directories(*log_dir);
    ::setenv("VORNW_LOG_DIR", log_dir->c_str(), 1);
    set_debug_switch_for_testing(true);
  }
  ::setenv("ProgramData", (root / "programdata").c_str(), 1);
  ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", (root / "install" / "ArdentHero").c_str(), 1);
  ::setenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", (root / "downloads").c_str(), 1);

  auto state = game_delivery_state_new();
  framework::Builder builder;
  builder.manage(state);
  builder.manage(settings);
  builder.manage(SignatureProbeSettings{VORNW_SIGNATURE_PROBE_EXE, pki.root, std::chrono::seconds(20)});
  auto app = builder.build_headless_for_testing();
  if (!app) return 1;
  // Where the time goes: each change of status or stage, with its time.
  std::mutex stages_mutex;
  std::vector<std::pair<std::string, double>> stages;
  Clock::time_point ours_start;
  StageClock stage_clock([&](const nlohmann::json& t) {
    std::lock_guard guard(stages_mutex);
    stages.emplace_back(t.value("status", "") + "/" + t.value("pipeline_stage", ""), seconds_since(ours_start));
  });
  DeliveryServices services = delivery_services(*app);
  services.events = std::shared_ptr<EventSink>(&stage_clock, [](EventSink*) {});
  services.forced_update = [](const fs::path&) -> Status { return {}; };

  // The project: create to completed. None when the task failed.
  auto run_ours = [&](int round) -> std::optional<double> {
    {
      std::lock_guard guard(stages_mutex);
      stages.clear();
    }
    ours_start = Clock::now();
    auto created = delivery_task_create(services, state, {"82", DeliveryTaskType::Download, {}, {}, {},
                                                      "bench-" + std::to_string(round)});
    if (!created) return std::nullopt;
    DeliveryTask task;
    for (;;) {
      task = task_context(*state, created->task_id).value().task;
      if (task.status == DeliveryTaskStatus::Completed || task.status == DeliveryTaskStatus::Failed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (task.status != DeliveryTaskStatus::Completed) {
      std::printf("the task failed: %s\n", task.error ? task.error->message.c_str() : "");
      return std::nullopt;
    }
    return seconds_since(ours_start);
  };

  // The peers, one after another on the same package, each tool's own time
  // kept to set beside the task's stages. None when a tool failed.
  const std::string url = sign_download_url(settings.cdn, std::string("https://127.0.0.2/") + kPackage);
  const fs::path copy = root / "peer.zip";
  std::vector<std::pair<std::string, double>> peer_times;
  auto run_peer = [&]() -> std::optional<double> {
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"curl -o", {"curl", "--silent", "--fail", "-o", copy.string(), url}},
        {"md5sum", {"md5sum", copy.string()}},
        {"unzip -q", {"unzip", "-q", "-o", copy.string(), "-d", (root / "peer-install").string()}}};
    peer_times.clear();
    const auto peer_start = Clock::now();
    for (const auto& [name, command] : steps) {
      const auto step_start = Clock::now();
      if (vornw::testing::run(command).exit_code != 0) {
        std::printf("a peer tool failed: %s\n", name.c_str());
        return std::nullopt;
      }
      peer_times.emplace_back(name, seconds_since(step_start));
    }
    return seconds_since(peer_start);
  };

  // Each side starts with nothing installed, without the other side's files
  // and with the disk's write-back done, so that neither pays for the files
  // the other wrote; the order of the two sides alternates, so that a change
  // of the machine's load between them does not always favour one.
  const auto clean = [&] {
    for (const char* folder : {"install", "downloads", "programdata", "peer-install"}) fs::remove_all(root / folder);
    fs::remove(copy);
    invalidate_install_dir_cache();
    ::sync();
  };
  std::vector<double> ours_rounds, peer_rounds;
  for (int round = 0; round < rounds; ++round) {
    const bool peer_first = round % 2 == 1;
    std::optional<double> ours, peer;
    if (peer_first) {
      clean();
      peer = run_peer();
    }
    if (!peer_first || peer) {
      clean();
      ours = run_ours(round);
    }
    if (!peer_first && ours) {
      clean();
      peer = run_peer();
    }
    if (!ours || !peer) return 1;
    ours_rounds.push_back(*ours);
    peer_rounds.push_back(*peer);
    std::printf("Round %d: delivery of a %zu MiB package, create to completed (%s first)\n", round + 1, mib,
                peer_first ? "peers" : "task");
    {
      std::lock_guard guard(stages_mutex);
      for (const auto& [stage, at] : stages) std::printf("  %-24s at %8.3f s\n", stage.c_str(), at);
    }
    for (const auto& [name, took] : peer_times) std::printf("  peer %-19s    %8.3f s\n", name.c_str(), took);
    std::printf("  task %8.3f s  peers %8.3f s\n", *ours, *peer);
  }
  const double ours = median(ours_rounds), peer = median(peer_rounds);
  std::printf("Delivery of a %zu MiB package, median of %d round(s)\n", mib, rounds);
  std::printf("  %-40s ours %8.3f  peer %8.3f  ratio %5.2f  goal <= 1.30 %s\n",
              "task / curl -o + md5sum + unzip -q (s)", ours, peer, ours / peer, ours / peer <= 1.3 ? "met" : "MISSED");
  vornw::bench::report_figure("bench/delivery", "create to completed (s)", ours, peer, "s", "<= 1.30");
  fs::remove_all(root);
  return 0;
}
