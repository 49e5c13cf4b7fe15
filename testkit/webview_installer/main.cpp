// The web-view runtime installer's double. It reads the JSON scenario that
// VORNW_WEBVIEW_INSTALLER_SCENARIO names:
//   journal          file that gets one line per run: {"args": [...]}
//   versions_file    the runtime check's test source; line 1 (the first key's
//                    output) becomes "    pv    REG_SZ    <version>"
//   version          the version it installs (default "120.0.0.0")
//   install_after_ms 0: at once; N: N ms after the double has exited; absent
//                    or negative: never
//   exit_code        its exit code (default 0)
//   signal           dies by this signal instead of exiting
// Without the scenario it exits with 2.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces line 1 of the file, keeping the others; written whole and renamed.
void install_version(const std::string& file, const std::string& version) {
  std::vector<std::string> lines;
  std::istringstream in(read_whole(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) lines.emplace_back();
  lines[0] = "    pv    REG_SZ    " + version;
  const std::string temp = file + ".installing";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }
  std::rename(temp.c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenario_file = std::getenv("VORNW_WEBVIEW_INSTALLER_SCENARIO");
  if (scenario_file == nullptr) return 2;
  json scenario = json::parse(read_whole(scenario_file), nullptr, false);
  if (!scenario.is_object()) return 2;

  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (scenario.contains("journal")) {
    std::ofstream(scenario["journal"].get<std::string>(), std::ios::app | std::ios::binary)
        << json{{"args", args}}.dump() << '\n';
  }

  const std::string file = scenario.value("versions_file", "");
  const std::string version = scenario.value("version", "120.0.0.0");
  const long long after = scenario.value("install_after_ms", -1LL);
  if (!file.empty() && after == 0) install_version(file, version);
  if (!file.empty() && after > 0 && fork() == 0) {
    setsid();
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    install_version(file, version);
    _exit(0);
  }
  if (scenario.contains("signal")) {
    const int sig = scenario["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return scenario.value("exit_code", 0);
}
