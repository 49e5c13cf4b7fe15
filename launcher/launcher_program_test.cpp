// The launcher program itself, started in a sandbox program folder of its
// own against the update mirrors and the telemetry service of the services
// double, with the client's recording stand-in beside it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/test_support.h"
#include "platform/code_page.h"
#include "platform/named_semaphore.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace vornw::launcher {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::put;
using testing::slurp;

constexpr const char* kKey = "launcher-test-key";

std::vector<json> ReadJsonLines(const fs::path& file) {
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

  fs::path program() const { return work_.path() / "program"; }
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
    for (const auto& folder : {program() / "Log"}) {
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

TEST_F(LauncherProgram, HandoffFailuresShowTheBox) {
  const std::vector<std::vector<std::string>> cases = {
      {"--wait-for-client-exit", "4294967296"}, {"--wait-for-client-exit", "-5"}, {"--wait-for-client-exit"},
      {"--wait-for-client-exit", "1", "--wait-for-client-exit", "1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    fs::remove(boxes());
    const auto run = Run(args);
    EXPECT_EQ(run.exit_code, 0);
    const auto shown = ReadJsonLines(boxes());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["title"], platform::ansi_to_utf8("提示"));
    EXPECT_EQ(shown[0]["text"], platform::ansi_to_utf8("等待旧版拉力网退出失败，请彻底退出旧版后重新启动拉力网。"));
  }
  EXPECT_NE(Log().find("[Handoff] waiting for previous client failed. error=87"), std::string::npos);
  EXPECT_TRUE(ClientStarts(0, std::chrono::milliseconds(0)).empty());
}

TEST_F(LauncherProgram, NoUpdateStartsTheClientWithThePassThroughValue) {
  SetLocalInnerVersion(9);
  put(work_.path() / "pd" / "fwreport" / "data.db", "old events");
  // A client that ended already is no reason to wait.
  auto ended = testing::run({"true"});
  ASSERT_EQ(ended.exit_code, 0);
  const auto run = Run({"--kestrel", "abc", "--wait-for-client-exit", "2147483646"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_EQ(starts[0]["argv"], json::array({(program() / "Vorn.net.exe").string(), "--start-by-launcher", "--kestrel",
                                            "abc"}));
  EXPECT_EQ(starts[0]["cwd"], program().string());
  EXPECT_FALSE(fs::exists(work_.path() / "pd" / "fwreport" / "data.db"));
  EXPECT_EQ(slurp(program() / "b.txt"), "old b");
  EXPECT_NE(Log().find("比对结果(最新)"), std::string::npos);
  EXPECT_TRUE(ReadJsonLines(boxes()).empty());

  // Telemetry: the initialisation record and the events by name.
  const auto bodies = Telemetry();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["event_name"], "init");
  EXPECT_EQ(bodies[0]["game_id"], 100882);
  EXPECT_EQ(bodies[0]["channel"], "vorn_platform_100882_platform");
  EXPECT_EQ(bodies[0]["os"], "PC_lanucher");
  std::vector<std::string> names;
  for (std::size_t i = 1; i < bodies.size(); ++i) names.push_back(bodies[i]["event_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"lanucher:ePointLauncherRun1", "lanucher:ePointLaucherCheckUpdate2",
                                             "lanucher:ePointLaucherStartDownload30",
                                             "lanucher:ePointLaucherUpdateEnd3"}));
  // The installation's identity is made once and read back.
  const std::string db = slurp(work_.path() / "pd" / "Vorn.net" / "Vornnet.db");
  const auto guid = db.find("GUID=");
  ASSERT_NE(guid, std::string::npos);
  const std::string id = db.substr(guid + 5, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(bodies[0]["device_id"], id);
  EXPECT_NE(db.find("InstallTime="), std::string::npos);
  Run({});
  EXPECT_EQ(slurp(work_.path() / "pd" / "Vorn.net" / "Vornnet.db"), db);
}

TEST_F(LauncherProgram, TelemetrySettingsAndFailuresChangeNothingElse) {
  SetLocalInnerVersion(9);
  struct Case {
    const char* name;
    std::string settings;
    std::optional<std::string> url;
    std::string channel;
    int game_id;
  };
  const Case cases[] = {
      {"app id and suffix", "[General]\r\nFwAppId =777\r\nSDKVersionExtend=beta\r\n", std::nullopt,
       "vorn_platform_777_beta", 777},
      {"a GBK suffix", "[General]\r\nSDKVersionExtend=\xB2\xE2\xCA\xD4\xFF\r\n", std::nullopt, "", 100882},
      {"a dead service", "[General]\r\n", std::string("http://127.0.0.1:9/telemetry/"), "", 0},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(program() / "settings.cfg", c.settings);
    if (c.url) extra_env_["VORNW_STATPOST_PRODUCTION_URL"] = *c.url;
    const std::size_t before = double_->journal("telemetry").size();
    EXPECT_EQ(Run({}).exit_code, 0);
    EXPECT_EQ(ClientStarts(++starts).size(), starts) << "the client starts whatever telemetry does";
    const auto bodies = Telemetry();
    if (c.url) {
      EXPECT_EQ(bodies.size(), before);
      continue;
    }
    ASSERT_GT(bodies.size(), before);
    EXPECT_EQ(bodies[before]["game_id"], c.game_id);
    if (!c.channel.empty()) {
      EXPECT_EQ(bodies[before]["channel"], c.channel);
    }
    EXPECT_EQ(bodies.back()["event_name"], "lanucher:ePointLaucherUpdateEnd3");
  }
}

TEST_F(LauncherProgram, AnUpdateInstallsThroughTheCopyAndStartsTheClient) {
  const auto run = Run({"--kestrel", "v1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_EQ(starts[0]["argv"], json::array({(program() / "Vorn.net.exe").string(), "--start-by-launcher", "--kestrel",
                                            "v1"}));
  for (const auto& f : fixture_.platform_files) {
    std::string rel = f.name.substr(9);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(testing::run({"md5sum", (program() / rel).string()}).out.substr(0, 32), testkit::md5_hex_of(f.bytes))
        << rel;
  }
  EXPECT_TRUE(fs::exists(program() / "launcher.old.exe"));
  EXPECT_EQ(fs::status(program() / "launcher.old.exe").permissions(), fs::status(launcher()).permissions());
  EXPECT_NE(slurp(program() / "Config" / "UpdateCfg.xml").find("<InnerVersion>9</InnerVersion>"), std::string::npos);
  const std::string log = Log();
  EXPECT_NE(log.find("launcher.old.exe start success ."), std::string::npos);
  EXPECT_NE(log.find("Update complete."), std::string::npos);

  // The next launcher takes the lock at once and finds nothing to do.
  const auto start = std::chrono::steady_clock::now();
  Run({});
  EXPECT_EQ(ClientStarts(2).size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Log().find("CheckSingleInstance, launcher is running"), std::string::npos);
}

TEST_F(LauncherProgram, ASelfUpdateRestartsThroughTheNewLauncher) {
  const fs::path marker = work_.path() / "new-launcher.txt";
  fixture_.launcher_files = {{"..\\Bin\\launcher.exe", "#!/bin/sh\necho \"$0|$*|$(pwd)\" > " + marker.string() + "\n"}};
  fixture_.launcher_server_form = true;
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  // The list is named after the installed inner version the check began from.
  const fs::path lists = work_.path() / "tree" / "xclient_unpack" / "Bin" / "LauncherCfg";
  fs::copy_file(lists / "LauncherFileList.xml", lists / "LauncherFileList_7.xml");
  const fs::path elsewhere = work_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  auto env = Env();
  const auto run = testkit::run_child({"env", "-C", elsewhere.string(), launcher().string()}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Started by its full path, in the program folder, with the mode bits it needs.
  EXPECT_EQ(slurp(marker), (program() / "launcher.exe.new").string() + "||" + program().string() + "\n") << Log();
  EXPECT_TRUE((fs::status(program() / "launcher.exe.new").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(ClientStarts(0, std::chrono::milliseconds(0)).empty());
}

TEST_F(LauncherProgram, ASecondLauncherStartsTheClientItself) {
  SetLocalInnerVersion(9);
  ::setenv("XDG_RUNTIME_DIR", (work_.path() / "rt").c_str(), 1);
  auto held = platform::NamedSemaphore::create_or_open("Vorn.Platform.Launcher");
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->wait(std::chrono::milliseconds(0)), platform::NamedSemaphore::Wait::acquired);
  const auto start = std::chrono::steady_clock::now();
  Run({"--kestrel", "abc"});
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"].back(), "abc");
  EXPECT_GE(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(Log().find("Start update check"), std::string::npos) << "no update run";
}

TEST_F(LauncherProgram, ARunningClientGetsTheActivationTwice) {
  extra_env_["VORNW_CLIENT_HOLD_LOCK"] = "1";
  extra_env_["VORNW_CLIENT_WINDOW"] = "1";
  extra_env_["VORNW_CLIENT_LINGER_MS"] = "5000";
  auto env = Env();
  std::vector<std::string> argv = {(program() / "Vorn.net.exe").string()};
  std::thread client([&] { testkit::run_child(argv, env, std::chrono::seconds(20)); });
  ASSERT_EQ(ClientStarts(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  extra_env_.clear();
  Run({});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int activations = 0;
  for (const auto& line : ReadJsonLines(client_journal())) activations += line["message"] == 9038;
  EXPECT_EQ(activations, 2);
  EXPECT_EQ(ClientStarts(1, std::chrono::milliseconds(0)).size(), 1u) << "no second client";
  EXPECT_EQ(Log().find("Start update check"), std::string::npos);
  client.join();
}

}  // namespace
}  // namespace vornw::launcher
