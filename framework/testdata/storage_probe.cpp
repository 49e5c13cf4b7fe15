// Opens storage.html?mode=<argv[1]> with the data folder named by
// WEBVIEW2_USER_DATA_FOLDER and prints the page's report as one JSON line,
// with "web_processes": for each web-content process below the probe,
// whether it runs in a mount namespace of its own ("own") or the probe's
// ("shared").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/dispatch.h"
#include "framework_test_assets.h"

using namespace vornw::framework;

namespace {

// A file that can't be opened gives an empty string, which both callers treat as no match: a
// process may end between the listing and the read.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Climbs the parent chain through /proc, at most eight steps, and gives up at pid 1 or at a
// process that has gone. Only parents are compared, so a process does not count as below itself.
bool below(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 8; ++depth) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so fields are counted from
    // the last ')'. In "42 (a b) S 17 …" close + 2 is the state S, and the number after the next
    // space is the parent, 17.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    pid = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
    if (pid == ancestor) return true;
  }
  return false;
}

Json web_process_namespaces() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto mine = fs::read_symlink("/proc/self/ns/mnt", ec);
  Json found = Json::array();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // The kernel cuts a command name to 15 characters, hence the missing last letter. Entries of
    // /proc that are not processes have no comm file and drop out here too.
    if (!slurp(entry.path() / "comm").starts_with("WebKitWebProces")) continue;
    if (!below(std::atoi(entry.path().filename().c_str()), ::getpid())) continue;
    std::error_code read;
    // The link text holds the namespace's inode number, so equal texts mean the same mount
    // namespace.
    const auto theirs = fs::read_symlink(entry.path() / "ns" / "mnt", read);
    found.push_back(read ? "unreadable" : theirs == mine ? "shared" : "own");
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "read";
  // Without a report in 30 seconds the process ends with code 3. _Exit runs no destructors or exit
  // handlers, so a stuck main thread can't hold it up.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fprintf(stderr, "storage probe timed out\n");
    std::_Exit(3);
  }).detach();
  Dispatcher d;
  d.add("probe_report", command::plain(
                            [](App app, Json report) -> vornw::Status {
                              report["web_processes"] = web_process_namespaces();
                              std::printf("%s\n", report.dump().c_str());
                              // stdout is fully buffered on a pipe, so the line is pushed out
                              // before the exit is requested.
                              std::fflush(stdout);
                              app.exit(0);
                              return {};
                            },
                            command::app, command::required<Json>("report")));
  AppConfig config;
  config.assets = &framework_test_assets();
  config.permissions = {{"allow-probe", {"probe_report"}}};
  config.capabilities = {{"probe", {"main"}, {"vornw://localhost"}, {"probe_report"}}};
  config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
  Builder builder;
  builder.config(config).web_extension_dir(VORNW_WEBEXT_DIR).invoke_handler(d.handler()).setup([mode](const App& app) {
    WindowSettings s;
    s.label = "main";
    s.url = "storage.html?mode=" + mode;
    s.visible = false;
    auto w = app.create_window(s);
    if (!w) return vornw::Status(vornw::fail(w.error()));
    return vornw::Status{};
  });
  auto status = builder.run();
  std::fprintf(stderr, "failed to run: %s\n", status.error().c_str());
  return 101;
}
