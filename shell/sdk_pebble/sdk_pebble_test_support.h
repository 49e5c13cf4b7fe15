#pragma once
// Shared pieces of the partner SDK's tests: a host that records log lines and
// events, a private network namespace (ports 82-182 of its own), program
// folders holding one variant of the library double, and its journal.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "platform/known_folders.h"
#include "shell/sdk_pebble/sdk_pebble_state.h"

namespace vornw::shell::testing {

using nlohmann::json;

struct LogLine {
  std::string category;
  std::string message;
  json details;
};

class RecordingHost final : public SdkPebbleHost, public EventSink {
 public:
  // The system's settings until a test changes them.
  SdkPebbleSettings settings() const override {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void edit_settings(const std::function<void(SdkPebbleSettings&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(settings_);
  }
  EventSink& events() override { return *this; }
  // Every event the SDK sends goes to all windows.
  Status send(std::string_view event, EventTarget target, std::string json_text) override {
    EXPECT_EQ(target, EventTarget::all) << event;
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::parse(json_text));
    changed_.notify_all();
    return {};
  }
  void log(std::string_view category, std::string_view message, json details) override {
    std::lock_guard lock(mutex_);
    logs_.push_back({std::string(category), std::string(message), std::move(details)});
    changed_.notify_all();
  }

  std::vector<std::pair<std::string, json>> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : events_)
      if (name.empty() || e.first == name) out.push_back(e);
    return out;
  }
  std::vector<LogLine> logs(const std::string& message = "") {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> out;
    for (const auto& l : logs_)
      if (message.empty() || l.message == message) out.push_back(l);
    return out;
  }
  std::string all_logs_text() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : logs_) out += l.message + " " + l.details.dump() + "\n";
    return out;
  }
  // Waits until `ready` holds (checked whenever something is recorded).
  bool wait(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SdkPebbleSettings settings_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<LogLine> logs_;
};

// Registers this process as the game's, so that the game socket serves the
// connections the test makes.
inline void serve_this_process_as_the_game() {
  sdk_pebble_register_game_process(static_cast<std::uint32_t>(::getpid()));
}

// Moves this process into a network namespace of its own with loopback up;
// false where the machine does not allow it. Call before any thread starts.
inline bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A program folder with one variant of the library ("good", "nopay"), a
// file that is no ELF object ("text") or nothing ("none").
class ProgramFolder {
 public:
  explicit ProgramFolder(const std::string& variant) : dir_("vornw-pebble-") {
    const std::filesystem::path doubles = VORNW_PEBBLE_DOUBLES_DIR;
    if (variant == "good" || variant == "nopay")
      std::filesystem::copy_file(doubles / variant / "PCPebbleSDK.dll", dir_ / "PCPebbleSDK.dll");
    if (variant == "text") vornw::testing::put(dir_ / "PCPebbleSDK.dll", "MZ this is no shared object\n");
  }
  void use() const { platform::set_program_dir_for_testing(dir_.path()); }
  std::filesystem::path library() const { return dir_ / "PCPebbleSDK.dll"; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  vornw::testing::TempDir dir_;
};

// The double's scenario and journal files, named in the environment.
class DoubleFiles {
 public:
  DoubleFiles() : dir_("vornw-pebble-journal-") {
    ::setenv("VORNW_PEBBLE_JOURNAL", (dir_ / "journal").c_str(), 1);
    ::unsetenv("VORNW_PEBBLE_SCENARIO");
  }
  void scenario(const json& s) {
    vornw::testing::put(dir_ / "scenario.json", s.dump());
    ::setenv("VORNW_PEBBLE_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
  }
  std::vector<json> journal(const std::string& function = "") const {
    std::vector<json> out;
    std::ifstream in(dir_ / "journal");
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line);
      if (function.empty() || entry["function"] == function) out.push_back(entry);
    }
    return out;
  }

 private:
  vornw::testing::TempDir dir_;
};

}  // namespace vornw::shell::testing

namespace vornw::shell {
using nlohmann::json;
using testing::DoubleFiles;
using testing::ProgramFolder;
using testing::RecordingHost;
}  // namespace vornw::shell
