#pragma once
// Test helper: one services double for a whole test suite, started with every
// proxy variable pointing at a dead port (the shell's clients must ignore
// them), and the log entries of one category written so far.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/file_logger/file_logger.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "testkit/services/harness.h"

namespace vornw::testing {

class SuiteServicesDouble {
 public:
  static void start(const nlohmann::json& scenario) {
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
    work() = std::make_unique<testkit::TempDir>();
    double_slot() = std::make_unique<testkit::ServicesDouble>(work()->path(), scenario);
  }
  static void stop() {
    double_slot().reset();
    work().reset();
  }
  static testkit::ServicesDouble& get() { return *double_slot(); }

 private:
  static std::unique_ptr<testkit::TempDir>& work() {
    static std::unique_ptr<testkit::TempDir> w;
    return w;
  }
  static std::unique_ptr<testkit::ServicesDouble>& double_slot() {
    static std::unique_ptr<testkit::ServicesDouble> d;
    return d;
  }
};

// The entries of today's log file under `category`, in order.
inline std::vector<nlohmann::json> log_entries_for_testing(std::string_view category) {
  std::vector<nlohmann::json> out;
  auto file = shell::current_log_file_path();
  if (!file) return out;
  std::istringstream in(Sandbox::read(*file));
  for (std::string line; std::getline(in, line);) {
    nlohmann::json entry = nlohmann::json::parse(line);
    if (entry["category"] == category) out.push_back(entry);
  }
  return out;
}

}  // namespace vornw::testing
