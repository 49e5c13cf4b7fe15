#pragma once
// The trickling HTTP server of the launcher's tests (http_trickle_server.py)
// on loopback: it serves a folder like an update mirror, sending the bodies
// of the paths it is told one byte at a time.
#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/support/launcher/ftp_test_servers.h"

namespace vornw::launcher::testing {

class TrickleServer {
 public:
  // `root` is served below any mirror name ("/m/xclient_unpack/..." is
  // root/xclient_unpack/...); bodies of paths matching `trickle` (a Python
  // regular expression; empty: every path) come one byte per `interval`.
  TrickleServer(const fs::path& root, const fs::path& work, const std::string& trickle = "",
                std::chrono::milliseconds interval = std::chrono::milliseconds(500)) {
    const fs::path port_file = work / "trickle-port";
    fs::create_directories(work);
    fs::remove(port_file);
    pid_ = spawn({VORNW_TEST_PYTHON3, VORNW_HTTP_TRICKLE_SERVER, "--root", root.string(), "--port-file",
                  port_file.string(), "--trickle", trickle, "--interval", std::to_string(interval.count() / 1000.0),
                  "--journal", (work / "trickle-journal").string()},
                 work / "trickle.out");
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = std::atoi(slurp(port_file).c_str());
  }
  ~TrickleServer() { stop(pid_); }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;
  int port() const { return port_; }
  // The base URL of a mirror on this server.
  std::string url(const std::string& mirror = "m") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mirror;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vornw::launcher::testing
