#pragma once
// The whole road on one machine: a sandbox program folder with the launcher,
// Statpost, the shell and its web-process extension; the services double
// playing the update servers, the account SDK and telemetry after the demo
// scenario; and the launcher started in it, which updates one platform file
// and starts the shell. The caller becomes the reaper of orphans, so the
// shell the launcher started is reaped here and its exit code is known.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/services/cdn_double.h"
#include "testkit/services/harness.h"

namespace vornw::road {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Where the built programs lie.
struct RoadPrograms {
  fs::path bin;         // build/bin: the launcher, Statpost, the shell, webext, the probe
  fs::path scenario;    // the demo scenario of the doubles
  fs::path cdn;         // the download CDN double (vornw-cdn)
  fs::path ardent;      // the game client double (Ardent.exe)
  fs::path updater;     // the game's updater double (launcher.exe)
};

// The programs of this build (paths set by the build).
RoadPrograms built_programs();

// The platform file the launcher brings up to date on the road: its listed
// name and the bytes the update servers hold.
inline constexpr const char* kUpdatedFileName = "Vorn.net\\road-notes.txt";
inline constexpr const char* kUpdatedFileBytes = "Ardent英雄 platform notes, version 9\n";
// A second platform file of the update, downloaded after the first: while it
// is held back the launcher's dialog shows the first one's progress.
inline constexpr const char* kSecondFileName = "Vorn.net\\road-credits.txt";
inline constexpr const char* kSecondFileBytes = "Ardent英雄 platform credits, version 9\n";

// The game package the download CDN double serves, and its index there.
inline constexpr const char* kGameId = "82";
inline constexpr const char* kPackageName = "Ardenthero_v202602021.zip";
inline constexpr const char* kPackageIndex = "/vornnet/82_clientfile_md5.ini";
inline constexpr const char* kCdnSalt = "demo-redir-data-salt";
// About how long the CDN double takes to send the whole package.
inline constexpr int kPackageSeconds = 12;

// How the road's game package is made and served.
struct PackageOptions {
  // Data/world.pak: this many MiB of bytes that do not compress.
  std::size_t data_mib = 1;
  // Every download of the package is slowed down (to about kPackageSeconds),
  // so that the dock can pause it.
  bool slow_download = true;
  // Faults of the download CDN double before any other (its scenario's form).
  json cdn_faults = json::array();
};

class Road {
 public:
  // Lays out `root` (removed first when it exists) and starts the services
  // double; throws std::runtime_error when a step fails. With an inspector
  // port the shell's web views are open to WebDriver (test builds only).
  // The whole road runs in a private network namespace when the machine
  // allows one: there the download CDN double takes its fixed loopback
  // hosts and serves the game package, and the services double serves the
  // official home page at its own host name (in a private mount namespace
  // whose /etc/hosts and CA bundle name it). One road at a time: a road's
  // end unbinds the files bound last over those two, so an earlier road
  // that outlives a later one would take the later one's away.
  Road(const fs::path& root, const RoadPrograms& programs, std::optional<int> inspector_port,
       PackageOptions package = {});
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Starts `Vorn.net Launcher.exe` without arguments, as a user does.
  void start_launcher();
  // Ends the running shell with SIGKILL and waits until it is gone; false
  // when no shell ran or it outlived `limit`.
  bool kill_shell(std::chrono::milliseconds limit);
  // Reaps the shell `killed` that another thread has sent SIGKILL (and its
  // launcher, once ended) until no shell runs; false when one still runs
  // after `limit`.
  bool wait_shell_gone(pid_t killed, std::chrono::milliseconds limit);
  // The pid of the running shell (found by its image in the program folder), if any.
  std::optional<pid_t> shell_pid() const;
  // Reaps children and orphans until the shell has ended; its exit code
  // (128 + signal), or nullopt when it runs past `limit`.
  std::optional<int> wait_shell_exit(std::chrono::milliseconds limit);
  // Ends every process started here that still runs.
  void stop();

  fs::path root() const { return root_; }
  fs::path program() const { return root_ / "program"; }
  fs::path program_data() const { return root_ / "data" / "ProgramData"; }
  fs::path log_dir() const { return root_ / "data" / "log"; }
  // The shell's default install folder (its override), where the page's download goes.
  fs::path install_dir() const { return root_ / "games" / "ArdentHero"; }
  fs::path download_dir() const { return root_ / "games" / "downloads"; }
  // Whether the services double serves the official home page at its own
  // address on this road (the home view's frame loads it).
  bool serves_home_page() const { return serves_home_; }
  // Names one more host of the private network at `address` (a loopback
  // address), for this process and the programs it starts; false when the
  // road has no private network.
  bool name_host(const std::string& host, const std::string& address);
  // Whether the download CDN double serves the game package on this road.
  bool serves_game_package() const { return cdn_ != nullptr; }
  // The game package's folder before it was zipped, and the zip.
  fs::path package_tree() const { return root_ / "package" / "tree"; }
  fs::path package_zip() const { return root_ / "package" / kPackageName; }
  // The game double runs until this file exists.
  fs::path game_stop_file() const { return root_ / "game.stop"; }
  // The CA bundle that the download CDN double's TLS certificates chain to.
  fs::path cdn_ca_bundle() const { return root_ / "cdn" / "tls" / "ca.pem"; }
  // The CDN double's journal so far.
  std::vector<json> cdn_journal() const;
  const json& scenario() const { return scenario_; }
  // The scenario the services double was started with (the demo's, with the
  // update servers' tree): a test changes sections of it and sets it again.
  const json& services_scenario() const { return services_scenario_; }
  testkit::ServicesDouble& services() { return *services_; }
  // Holds the update's second platform file back until `gate` exists, or
  // `limit` has passed: the launcher's dialog stays on the screen that long.
  void hold_platform_update(const fs::path& gate, std::chrono::milliseconds limit);
  // The second telemetry double, checking the shell's own client.
  testkit::ServicesDouble& shell_telemetry() { return *shell_telemetry_; }
  // The account the demo signs in with.
  std::string username() const { return scenario_["account"].value("username", ""); }
  std::string password() const { return scenario_["account"].value("password", ""); }

  // The environment the launcher (and through it the shell) runs with.
  std::map<std::string, std::string> environment() const;
  // The shell's JSON-lines log so far.
  std::vector<json> shell_log() const;
  // Waits up to `limit` for a line of the shell's log with this message,
  // reading the log again every `set_log_poll_interval` (200 ms unless set).
  std::optional<json> wait_for_log(const std::string& message, std::chrono::milliseconds limit) const;
  void set_log_poll_interval(std::chrono::milliseconds interval) { log_poll_interval_ = interval; }
  // Waits up to `limit` until the shell reports the game running.
  bool wait_game_running(std::chrono::milliseconds limit) const;
  // The addresses the shell handed to the system browser's opener so far
  // (a recording stand-in of xdg-open on the road's PATH), in order.
  std::vector<std::string> browser_starts() const;
  fs::path browser_journal_path() const { return root_ / "browser.journal"; }
  // The launcher's own log file, as text in the code page's bytes.
  std::string launcher_log() const;

 private:
  void lay_out(const RoadPrograms& programs);
  void serve_game_package(const RoadPrograms& programs, const PackageOptions& package);
  void serve_official_home();

  fs::path root_;
  std::optional<int> inspector_port_;
  json scenario_;
  json services_scenario_;
  std::unique_ptr<testkit::ServicesDouble> services_;
  std::unique_ptr<testkit::ServicesDouble> shell_telemetry_;
  std::unique_ptr<vornw::testing::CdnDouble> cdn_;
  std::vector<pid_t> started_;
  std::optional<int> shell_exit_;
  pid_t last_shell_ = -1;
  bool own_network_ = false;
  bool serves_home_ = false;
  std::chrono::milliseconds log_poll_interval_{200};
  std::vector<fs::path> mounted_;
};

// Starts `argv` with the environment (the caller's, with `env` on top), its
// output appended to `output`; returns the pid. Throws std::runtime_error.
pid_t spawn_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& cwd, const fs::path& output);

// One free TCP port of 127.0.0.1 (closed again at once).
int free_port();

// A whole file's bytes (empty when it cannot be read).
std::string slurp(const fs::path& file);

// The shell's last `count` log lines (those whose category starts with
// `category` when one is named), a line each, for a failure's message.
std::string log_tail(const Road& road, std::size_t count, std::string_view category = {});

// Every JSON line of a file (a line that does not parse is skipped).
std::vector<json> json_lines(const fs::path& file);

}  // namespace vornw::road
