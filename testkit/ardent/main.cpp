// Ardent.exe: the double of the game client (see README.md).
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"

namespace fs = std::filesystem;
using nlohmann::json;

extern char** environ;

namespace {

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// The game folder: where the platform starts the client, its working folder
// (the program itself may run from a private copy elsewhere).
fs::path game_dir() {
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path env_or(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}

void journal(json entry) {
  static const fs::path path = env_or("VORNW_ARDENT_JOURNAL", game_dir() / "Ardent.journal.jsonl");
  entry["pid"] = static_cast<long long>(::getpid());
  std::ofstream out(path, std::ios::app);
  out << entry.dump() << "\n";
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return vornw::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The descriptors open at start, in order (the listing's own one, closed
// once the listing is read, left out).
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    fds.push_back(std::atoi(it->path().filename().c_str()));
  }
  std::sort(fds.begin(), fds.end());
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = open_descriptors();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  json start{{"event", "start"}, {"exe", self_path().string()}, {"argv", std::vector<std::string>(argv, argv + argc)},
             {"cwd", cwd.string()}, {"login_ini", false}, {"login_ini_sha256", nullptr}, {"login_ini_mode", nullptr}};
  struct stat st {};
  if (::stat("VornLogin.ini", &st) == 0 && S_ISREG(st.st_mode)) {
    std::ifstream in("VornLogin.ini", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    start["login_ini"] = true;
    start["login_ini_sha256"] = sha256_hex(bytes);
    start["login_ini_mode"] = static_cast<int>(st.st_mode & 07777);
  }
  // The names of the platform's settings the client was given (never their values).
  std::vector<std::string> settings;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("VORNW_")) settings.emplace_back(entry.substr(0, entry.find('=')));
  }
  start["env_settings"] = settings;
  start["fds"] = fds;
  journal(start);

  json scenario = json::object();
  {
    std::ifstream in(env_or("VORNW_ARDENT_SCENARIO", game_dir() / "Ardent.scenario.json"));
    if (in) scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) scenario = json::object();
  }
  const long long run_ms = scenario.value("run_ms", 0LL);
  const std::string stop_file = scenario.value("stop_file", std::string());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms < 0 ? 0 : run_ms);
  while (run_ms < 0 || std::chrono::steady_clock::now() < end) {
    if (!stop_file.empty() && fs::exists(stop_file, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (scenario.contains("signal")) {
    const int sig = scenario["signal"].get<int>();
    journal({{"event", "signal"}, {"signal", sig}});
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  const int code = scenario.value("exit", 0);
  journal({{"event", "exit"}, {"code", code}});
  return code;
}
