// Vorn.net.exe, the recording stand-in of the platform client that the
// launcher starts. Appends one JSON line {"event":"start","argv":[…],"cwd":…,
// "pid":…,"gdk_gl":…,"fds":[…]} (that variable of its environment, or null;
// the descriptors it was started with) to $VORNW_CLIENT_JOURNAL (else
// client.journal.jsonl beside the program), then, as its environment asks:
//   VORNW_CLIENT_HOLD_LOCK=1   holds the semaphore "VornNetPlatform"
//   VORNW_CLIENT_WINDOW=1      owns a window titled "VornNetPlatform" and
//                              journals {"event":"message","message":N} for each message
//   VORNW_CLIENT_LINGER_MS=N   stays alive N ms (default 0)
//   VORNW_CLIENT_EXIT=N        exit code (default 0)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_window.h"
#include "platform/named_semaphore.h"

namespace {

std::string journal_path() {
  if (const char* path = std::getenv("VORNW_CLIENT_JOURNAL"); path != nullptr && *path != '\0') return path;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "client.journal.jsonl").string();
}

void journal(const nlohmann::json& line) {
  std::ofstream out(journal_path(), std::ios::app);
  out << line.dump() << "\n";
}

// The descriptors open at start, as numbers, in order.
nlohmann::json open_descriptors() {
  std::vector<int> fds;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    fds.push_back(std::atoi(it->path().filename().c_str()));
  }
  // The listing's own descriptor is open while it reads.
  std::sort(fds.begin(), fds.end());
  nlohmann::json list = nlohmann::json::array();
  for (int fd : fds) {
    if (::fcntl(fd, F_GETFD) >= 0) list.push_back(fd);
  }
  return list;
}

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const nlohmann::json fds = open_descriptors();
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  journal({{"event", "start"},
           {"argv", args},
           {"cwd", std::filesystem::current_path().string()},
           {"pid", static_cast<int>(::getpid())},
           {"gdk_gl", std::getenv("GDK_GL") != nullptr ? nlohmann::json(std::getenv("GDK_GL")) : nlohmann::json()},
           {"fds", fds}});
  vornw::platform::NamedSemaphore lock;
  if (env_number("VORNW_CLIENT_HOLD_LOCK", 0) == 1) {
    if (auto semaphore = vornw::platform::NamedSemaphore::create_or_open("VornNetPlatform")) {
      lock = std::move(*semaphore);
      lock.wait(std::chrono::milliseconds(0));
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(env_number("VORNW_CLIENT_LINGER_MS", 0));
  if (env_number("VORNW_CLIENT_WINDOW", 0) == 1) {
    (void)vornw::platform::register_window_class(
        "VornNetPlatformWnd", [](vornw::platform::WindowHandle, std::uint32_t message, std::uint64_t, std::int64_t) {
          journal({{"event", "message"}, {"message", message}});
          return std::int64_t{0};
        });
    auto window = vornw::platform::create_window("VornNetPlatformWnd", "VornNetPlatform");
    std::thread([end] {
      std::this_thread::sleep_until(end);
      std::_Exit(static_cast<int>(env_number("VORNW_CLIENT_EXIT", 0)));
    }).detach();
    vornw::platform::Msg msg;
    while (window && vornw::platform::get_message(msg) > 0) vornw::platform::dispatch_message(msg);
  }
  std::this_thread::sleep_until(end);
  return static_cast<int>(env_number("VORNW_CLIENT_EXIT", 0));
}
