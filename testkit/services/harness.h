#pragma once
// Test-side helpers: starting the services double as a child process, reading
// its journal, and running other programs with their output captured.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace vornw::testkit {

// A fresh temporary folder, removed with the object (the shared one of
// base/test_support.h, named for these tests).
class TempDir : public vornw::testing::TempDir {
 public:
  TempDir() : vornw::testing::TempDir("vornw-test-") {}
};

struct ChildRun {
  int exit_code = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the program with the arguments and the environment changes (an empty
// optional removes the variable) and waits for it; killed after `limit`.
ChildRun run_child(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// The double, started in a work folder with a scenario; stopped (SIGTERM) with the object.
class ServicesDouble {
 public:
  // Throws std::runtime_error when the double does not come up. With a
  // `home_address` the double also serves on port 443 of that address (the
  // official home page's, in a private network: home_page_service.h).
  ServicesDouble(const std::filesystem::path& work_dir, const nlohmann::json& scenario,
                 const std::string& home_address = {});
  ~ServicesDouble();
  ServicesDouble(const ServicesDouble&) = delete;
  ServicesDouble& operator=(const ServicesDouble&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::filesystem::path ca_file() const { return work_dir_ / "tls" / "ca.pem"; }
  // "http://127.0.0.1:<port>" + path, and the same for HTTPS.
  std::string http_url(const std::string& path) const;
  std::string https_url(const std::string& path) const;

  // Every journal line so far, in order.
  std::vector<nlohmann::json> journal() const;
  // The journal lines of one service.
  std::vector<nlohmann::json> journal(const std::string& service) const;
  // Replaces the scenario (fault counters restart); throws when the double refuses.
  void set_scenario(const nlohmann::json& scenario);

 private:
  std::filesystem::path work_dir_;
  int pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace vornw::testkit
