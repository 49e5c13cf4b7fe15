#pragma once
// Test helpers of the shell telemetry: a sandboxed program folder with the log
// switched on, the services double playing the telemetry service for the
// shell, a recording stand-in for curl, and readers of the log and the stores.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "shell/legacy_paths/sandbox_for_testing.h"
#include "shell/linknode/linknode.h"
#include "shell/file_logger/file_logger.h"
#include "shell/telemetry/curl_post.h"
#include "shell/telemetry/telemetry_config.h"
#include "shell/telemetry/telemetry_state.h"
#include "testkit/events/recording_event_sink.h"
#include "testkit/services/harness.h"

namespace vornw::shell::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kSignKey = "k3y-for-tests";

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_writer_for_testing();
    ::setenv("VORNW_LOG_DIR", (box_.root() / "log").c_str(), 1);
    fs::create_directories(box_.root() / "log");
    set_debug_switch_for_testing(true);
    ::setenv("VORNW_TELEMETRY_PRIVATE_KEY", kSignKey, 1);
    ::setenv("VORNW_TELEMETRY_ENDPOINT", "http://127.0.0.1:9/telemetry/", 1);
    for (const char* name : {"VORNW_TELEMETRY_ZONE_OFFSET", "VORNW_TELEMETRY_DEBUG_LOG"}) ::unsetenv(name);
  }
  void TearDown() override {
    set_curl_folders_for_testing(std::nullopt);
    set_curl_time_limits_for_testing(std::nullopt);
    set_telemetry_leaving(false);
    set_debug_switch_for_testing(std::nullopt);
    reset_log_writer_for_testing();
    for (const char* name : {"VORNW_TELEMETRY_PRIVATE_KEY", "VORNW_TELEMETRY_ENDPOINT", "VORNW_LOG_DIR",
                             "VORNW_TELEMETRY_DEBUG_LOG", "CURL_HOME"})
      ::unsetenv(name);
  }

  // Starts the double as the shell's telemetry service and points the endpoint at it.
  void start_service(json telemetry = json::object()) {
    telemetry["client"] = "shell";
    telemetry["sign_key"] = kSignKey;
    fs::create_directories(box_.root() / "services");
    service_ = std::make_unique<testkit::ServicesDouble>(box_.root() / "services", json{{"telemetry", telemetry}});
    use_endpoint(service_->http_url("/telemetry/"));
  }
  void use_endpoint(const std::string& url) { ::setenv("VORNW_TELEMETRY_ENDPOINT", url.c_str(), 1); }

  // The settings as the shell would make them from the environment now.
  static TelemetrySettings settings() { return TelemetrySettings::from_environment(); }

  // The double's telemetry journal.
  std::vector<json> requests() const { return service_->journal("telemetry"); }

  // Every log record written so far.
  std::vector<json> log_records() const {
    std::vector<json> out;
    for (const auto& entry : fs::directory_iterator(box_.root() / "log")) {
      std::istringstream in(vornw::testing::slurp(entry.path()));
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  // The records with this message.
  std::vector<json> records(const std::string& message) const {
    std::vector<json> out;
    for (auto& r : log_records())
      if (r["message"] == message) out.push_back(r);
    return out;
  }
  std::string log_text() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(box_.root() / "log")) all += vornw::testing::slurp(entry.path());
    return all;
  }

  fs::path store(const std::string& name) const { return box_.program() / "cache" / "fwreport" / name; }

  // Puts a stand-in curl into the program folder that journals its arguments
  // (one line per run) and its standard input, then runs the real curl.
  void record_curl() {
    const fs::path script = box_.program() / "curl";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$*\" >> '" << (box_.root() / "curl.argv").string() << "'\n"
                          << "in=$(mktemp)\ncat > \"$in\"\n"
                          << "cat \"$in\" >> '" << (box_.root() / "curl.stdin").string() << "'\n"
                          << "/usr/bin/curl \"$@\" < \"$in\"\nrc=$?\nrm -f \"$in\"\nexit $rc\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string curl_argv() const { return vornw::testing::slurp(box_.root() / "curl.argv"); }
  std::string curl_stdin() const { return vornw::testing::slurp(box_.root() / "curl.stdin"); }

  vornw::testing::Sandbox box_;
  testkit::RecordingEventSink events_;
  TelemetryState state_;
  std::unique_ptr<testkit::ServicesDouble> service_;
};

}  // namespace vornw::shell::testing
