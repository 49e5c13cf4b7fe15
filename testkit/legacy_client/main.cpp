// The older platform client's doubles: launcher, running client and installer,
// chosen by the program's file name. See README.md.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPresenceName = "VornNetPlatform";

// An unset, empty or unopenable path gives an empty object, so each value() lookup later falls
// back to its default and the double still runs without a scenario.
json read_scenario() {
  const char* path = std::getenv("VORNW_LEGACY_DOUBLE_SCENARIO");
  if (!path || !*path) return json::object();
  std::ifstream in(path);
  if (!in) return json::object();
  return json::parse(in, nullptr, false);
}

// The line is built whole and handed to one write on an O_APPEND descriptor, so processes sharing
// the journal add at its end rather than over each other. Without a path nothing is recorded.
void journal(json entry) {
  const char* path = std::getenv("VORNW_LEGACY_DOUBLE_JOURNAL");
  if (!path || !*path) return;
  const std::string line = entry.dump() + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Without XDG_RUNTIME_DIR the user id keeps users apart: uid 1000 gets /tmp/vornw-1000. The mkdir
// result is ignored because the directory usually exists already.
fs::path runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir = (xdg && *xdg) ? fs::path(xdg) / "vornw" : fs::path("/tmp/vornw-" + std::to_string(::geteuid()));
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// A window as message_windows.md lays it out: a listening socket and its info file.
struct Window {
  fs::path sock, info;
  // Stays -1 when no window was opened, which run_client checks before removing the files.
  int fd = -1;
};

// The socket is bound and listening before the info file appears, so a reader that finds the info
// can already connect.
Window open_window(const std::string& title) {
  Window w;
  const fs::path dir = runtime_dir() / "windows";
  ::mkdir(dir.c_str(), 0700);
  std::random_device rd;
  std::uint32_t hwnd = 0;
  while (hwnd == 0) hwnd = rd();
  char hex[16];
  // Eight hex digits and the NUL fit the buffer; 0x2a names the files 0000002a.sock and
  // 0000002a.info.
  std::snprintf(hex, sizeof hex, "%08x", hwnd);
  w.sock = dir / (std::string(hex) + ".sock");
  w.info = dir / (std::string(hex) + ".info");
  w.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, w.sock.c_str(), sizeof addr.sun_path - 1);
  if (::bind(w.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(w.fd, 16) != 0) {
    std::perror("window socket");
    std::exit(3);
  }
  const auto created = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const json info{{"class", "VornNetClientDouble"}, {"title", title}, {"hwnd", hwnd}, {"pid", ::getpid()},
                  {"created", created}};
  // Renaming within one directory is atomic, so a reader sees the complete info file or none.
  const fs::path temp = w.info.string() + ".tmp";
  std::ofstream(temp) << info.dump();
  fs::rename(temp, w.info);
  // Connections only test liveness here: take them and close them.
  std::thread([fd = w.fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ::close(c);
    }
  }).detach();
  return w;
}

// The lock lives as long as the returned descriptor, so the caller must keep it open. While
// another holder has it this retries every 10 ms without limit; a failed open skips the wait and
// returns -1.
int hold_semaphore(const std::string& name) {
  const fs::path path = runtime_dir() / ("semaphore-" + name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fd;
}

int run_client(const json& s) {
  Window w;
  if (s.value("window", false)) w = open_window(kPresenceName);
  int semaphore = s.value("semaphore", false) ? hold_semaphore(kPresenceName) : -1;
  // Journaled only after the window and the lock are in place, so a test that waits for this line
  // can rely on both.
  journal({{"role", "client"}, {"event", "holding"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(s.value("linger_ms", 0)));
  if (w.fd >= 0) {
    fs::remove(w.info);
    fs::remove(w.sock);
  }
  if (semaphore >= 0) ::close(semaphore);
  return 0;
}

int run_installer(const json& s, const std::vector<std::string>& args, const fs::path& self) {
  fs::path dir;
  // The prefix is five characters, so /DIR=/opt/x yields /opt/x; if it is repeated, the last one
  // wins.
  for (const auto& a : args)
    if (a.rfind("/DIR=", 0) == 0) dir = a.substr(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(s.value("sleep_ms", 0)));
  // Without a target directory no files are touched, but the release wait and the exit code still
  // apply.
  if (!dir.empty()) {
    const json install = s.value("install", json::array());
    const json overwrite = s.value("overwrite", json::object());
    const json readonly = s.value("readonly", json::array());
    for (const auto& name : install) {
      std::error_code ec;
      // Installed programs are copies of this binary, so each takes its role from its new name
      // when started.
      fs::copy_file(self, dir / name.get<std::string>(), fs::copy_options::overwrite_existing, ec);
      fs::permissions(dir / name.get<std::string>(), fs::perms(0755), ec);
    }
    // Runs after the copies, so a name in both lists ends up with this text.
    for (const auto& [name, text] : overwrite.items())
      std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text.get<std::string>();
    // Comes last, since a read-only mode set earlier would make an ordinary user's overwrite fail.
    for (const auto& name : readonly) ::chmod((dir / name.get<std::string>()).c_str(), 0444);
  }
  // Stays, its work done, until the test creates this file: a run that can be
  // looked at (or left) in the middle.
  if (const std::string release = s.value("release_file", ""); !release.empty()) {
    journal({{"role", "installer"}, {"event", "holding"}});
    std::error_code ec;
    while (!fs::exists(release, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  // The running image itself, also when it was started from a file without a name.
  const fs::path self = "/proc/self/exe";
  const std::string name = fs::path(argv[0]).filename().string();
  // Matching is case-sensitive, and any unrecognised name, such as Setup.exe, becomes the
  // installer.
  const std::string role = name.ends_with("Launcher.exe") ? "launcher" : name == "Vorn.net.exe" ? "client" : "installer";
  // Recorded before the role is acted on, so even the launcher, which exits at once, leaves its
  // arguments and directory behind.
  journal({{"role", role},
           {"argv", std::vector<std::string>(argv, argv + argc)},
           {"cwd", fs::current_path(ec).string()},
           {"pid", ::getpid()}});
  const json scenario = read_scenario();
  if (role == "launcher") return 0;
  if (role == "client") return run_client(scenario.value("client", json::object()));
  return run_installer(scenario.value("installer", json::object()), args, self);
}
