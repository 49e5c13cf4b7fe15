#pragma once
// Test helper: runs the test process in a private network namespace of its
// own (loopback up, so 127.0.0.2 to 127.0.0.4 answer) and starts the CDN
// double (vornw-cdn) there with a scenario. curl children find the test CA
// through CURL_CA_BUNDLE. Header only; tests run as root.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornw::testing {

// Moves the calling process into a fresh network namespace with loopback up.
// False when the machine does not allow it.
inline bool enter_private_network() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return up;
  }();
  return entered;
}

class CdnDouble {
 public:
  // `folder`: where the scenario, journal, ready mark and TLS files go.
  CdnDouble(std::filesystem::path program, std::filesystem::path folder)
      : program_(std::move(program)), folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    ::setenv("CURL_CA_BUNDLE", (folder_ / "tls" / "ca.pem").c_str(), 1);
  }
  ~CdnDouble() { stop(); }

  // (Re)starts the double with the scenario; false when it did not come up.
  bool start(const nlohmann::json& scenario) {
    stop();
    std::ofstream(folder_ / "scenario.json") << scenario.dump();
    std::filesystem::remove(folder_ / "ready");
    std::filesystem::remove(folder_ / "journal.jsonl");
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string scen = (folder_ / "scenario.json").string(), journal = (folder_ / "journal.jsonl").string(),
                        tls = (folder_ / "tls").string(), ready = (folder_ / "ready").string();
      ::execl(program_.c_str(), program_.c_str(), "--scenario", scen.c_str(), "--journal", journal.c_str(),
              "--tls-dir", tls.c_str(), "--ready", ready.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(folder_ / "ready")) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The journal's lines so far.
  std::vector<nlohmann::json> journal() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(folder_ / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

}  // namespace vornw::testing
