#pragma once
// A sandbox program folder for the launcher program's tests: the program,
// libStatpost.so and the client's recording stand-in, run against the update
// mirrors and the telemetry service of the services double.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/support/launcher/test_support.h"
#include "platform/code_page.h"
#include "platform/named_semaphore.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace vornw::launcher::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline constexpr const char* kKey = "launcher-test-key";

inline std::vector<json> ReadJsonLines(const fs::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

class LauncherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program());
    fs::create_directories(work_.path() / "pd");
    fs::create_directories(work_.path() / "rt");
    ::chmod((work_.path() / "rt").c_str(), 0700);
    for (const char* file : {VORNW_LAUNCHER_PROGRAM, VORNW_STATPOST_LIBRARY, VORNW_CLIENT_DOUBLE}) {
      fs::copy_file(file, program() / fs::path(file).filename());
    }
    fixture_.platform_files = {{"Vorn.net\\bin\\a.dll", testing::pattern_bytes(200000, 4)},
                               {"Vorn.net\\b.txt", "b content"}};
    fixture_.compress = true;
    fixture_.inner_version = 9;
    testkit::publish_update_fixture(work_.path() / "tree", fixture_);
    double_ = std::make_unique<testkit::ServicesDouble>(
        work_.path() / "double",
        json{{"update", {{"mirrors", {{"m", {{"root", (work_.path() / "tree").string()}}}}}}},
             {"telemetry", {{"sign_key", kKey}}}});
    fs::create_directories(program() / "Config");
    put(program() / "Config" / "PlatformFileList.xml", "<Root><File FileName=\"Vorn.net\\b.txt\" MD5=\"0\"/></Root>");
    put(program() / "Config" / "LauncherFileList.xml", "<Root/>");
    SetLocalInnerVersion(7);
    put(program() / "b.txt", "old b");
    put(program() / "settings.cfg", "[General]\r\n");
  }

  void SetLocalInnerVersion(int version) {
    const std::string urls = "<Netcom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Telecom>";
    put(program() / "Config" / "UpdateCfg.xml", "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>" +
                                                    std::to_string(version) + "</InnerVersion></Version><InternetUpdate>" +
                                                    urls + "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
  }

  // Every file's download waits `ms` milliseconds (below the downloader's
  // time limit for the answer) for its answer; `extra` more files.
  // Every file's download waits `ms` (or until `gate` exists, when named).
  void SlowDownload(int ms, int extra = 0, const fs::path& gate = {}) {
    for (int i = 0; i < extra; ++i) fixture_.platform_files.push_back({"Vorn.net\\c" + std::to_string(i), "c"});
    testkit::publish_update_fixture(work_.path() / "tree", fixture_);
    json faults = json::array();
    for (const auto& file : fixture_.platform_files) {
      // Each file is asked for by its digest name first.
      std::string name = file.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      const std::string folder = name.substr(0, name.rfind('/') + 1);
      for (const std::string& path : {"m/xclient_unpack/" + name + ".gz",
                                      "m/xclient_unpack/" + folder + testkit::md5_hex_of(file.bytes)}) {
        json fault = {{"path", path}, {"do", "accept"}, {"delay_ms", ms}};
        if (!gate.empty()) fault["until"] = gate.string();
        faults.push_back(fault);
      }
    }
    double_->set_scenario({{"update", {{"mirrors", {{"m", {{"root", (work_.path() / "tree").string()}}}}}, {"faults", faults}}},
                           {"telemetry", {{"sign_key", testing::kKey}}}});
  }

  fs::path program() const { return work_.path() / "program"; }
  // A box's text (the launcher's code page) as the box log holds it, with
  // "{program}" standing for the program folder as the launcher names it.
  std::string BoxText(std::string text) const {
    const std::string folder = program().string() + "/";
    if (const auto at = text.find("{program}"); at != std::string::npos) text.replace(at, 9, folder);
    return platform::ansi_to_utf8(text);
  }
  fs::path launcher() const { return program() / "Vorn.net Launcher.exe"; }
  fs::path client_journal() const { return work_.path() / "client.jsonl"; }
  fs::path boxes() const { return work_.path() / "boxes.jsonl"; }

  std::map<std::string, std::optional<std::string>> Env() const {
    std::map<std::string, std::optional<std::string>> env = {
        {"ProgramData", (work_.path() / "pd").string()},
        {"XDG_RUNTIME_DIR", (work_.path() / "rt").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"VORNW_TEST_MESSAGE_BOX_LOG", boxes().string()},
        {"VORNW_CLIENT_JOURNAL", client_journal().string()},
        {"VORNW_STATPOST_PRODUCTION_URL", double_->http_url("/telemetry/")},
        {"VORNW_STATPOST_PRODUCTION_KEY", std::string(kKey)},
        {"VORNW_STATPOST_TIMEOUT_MS", std::string("2000")},
    };
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }

  testkit::ChildRun Run(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    args.insert(args.begin(), launcher().string());
    return testkit::run_child(args, Env(), limit);
  }

  // The client's journal once it holds `count` starts (up to `limit`).
  std::vector<json> ClientStarts(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<json> starts;
    while (true) {
      starts.clear();
      for (auto& line : ReadJsonLines(client_journal())) {
        if (line["event"] == "start") starts.push_back(line);
      }
      if (starts.size() >= count || std::chrono::steady_clock::now() > end) return starts;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string Log() const {
    std::string all;
    // The launcher's own log, and its fallback when the program folder takes none.
    for (const auto& folder : {program() / "Log", work_.path() / "pd" / "Vorn.net" / "Log"}) {
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        all += slurp(it->path());  // the code page's bytes, as the literals here
      }
    }
    return all;
  }

  std::vector<json> Telemetry() const {
    std::vector<json> bodies;
    for (const auto& entry : double_->journal("telemetry")) {
      EXPECT_TRUE(entry["problems"].empty()) << entry.dump();
      bodies.push_back(json::parse(entry["body"].get<std::string>(), nullptr, false));
    }
    return bodies;
  }

  testkit::TempDir work_;
  testkit::UpdateFixture fixture_;
  std::unique_ptr<testkit::ServicesDouble> double_;
  std::map<std::string, std::optional<std::string>> extra_env_;
};

// The program folder on a file system of its own, in a private mount
// namespace of this thread, which the launcher and its copies inherit; root
// only. The folder's content is carried over.
class LauncherOnItsOwnDisk : public LauncherProgram {
 protected:
  // `options` of a tmpfs ("size=..."), or none: the folder bound read-only.
  bool Mount(std::optional<std::string> options) {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return false;
    }
    if (!options) {
      if (::mount(program().c_str(), program().c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
      mounted_ = true;
      return ::mount(nullptr, program().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    const fs::path side = work_.path() / "program-content";
    fs::copy(program(), side, fs::copy_options::recursive);
    if (::mount("tmpfs", program().c_str(), "tmpfs", 0, options->c_str()) != 0) return false;
    mounted_ = true;
    fs::copy(side, program(), fs::copy_options::recursive);
    return true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(program().c_str(), MNT_DETACH);
  }
  // The bytes the program folder's files take.
  std::uintmax_t ProgramBytes() const {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(program())) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
  }
  bool mounted_ = false;
};

}  // namespace vornw::launcher::testing
