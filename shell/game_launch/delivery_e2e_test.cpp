// From delivery_task_create to a completed task: the package index with its
// MD5, a download cut once, the MD5 check, the unpacking, InstallPath in
// Vornnet.db and the forced update run by the unpacked launcher.exe double;
// the CDN double and real curl in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/test_support.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/commands.h"
#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/delivery_pipeline.h"
#include "shell/game_delivery/delivery_settings.h"
#include "shell/game_delivery/package_fixtures_for_testing.h"
#include "shell/game_delivery/delivery_task.h"
#include "shell/game_delivery/package_download.h"
#include "shell/game_launch/commands.h"
#include "shell/game_runtime/runtime_settings.h"
#include "shell/game_runtime/runtime_state.h"
#include "shell/signature_probe/game_program.h"
#include "testkit/support/game_runtime/runtime_test_support.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/game_runtime/update_cache.h"
#include "shell/legacy_paths/legacy_db.h"
#include "testkit/services/cdn_double.h"
#include "testkit/signing/signed_fixtures.h"

using namespace vornw;
using namespace vornw::shell;
using vornw::testing::md5_of;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSalt = "9a7d4b1c8e6f3a2d1b0c9e8f5f2b8c0e";
constexpr const char* kPackage = "Ardenthero_v202602021.zip";


class DeliveryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vornw::testing::enter_private_network()) GTEST_SKIP() << "no private network namespace here";
    settings_->cdn.domains = {"127.0.0.2/", "127.0.0.3/", "127.0.0.4/"};
    settings_->cdn.redir_data_salt = std::string(kSalt);
    settings_->preparing_wait = 10ms;
    settings_->download_pass_interval = 200ms;
    install_ = sandbox_.root() / "games" / "ArdentHero";
    ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", install_.c_str(), 1);
    ::setenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", (sandbox_.root() / "downloads").c_str(), 1);
    ::setenv("VORNW_LAUNCHER_JOURNAL", (sandbox_.root() / "journal.jsonl").c_str(), 1);
    ::unsetenv("VORNW_LAUNCHER_SCENARIO");  // the scenario travels in the package
    invalidate_install_dir_cache();
    pki_ = testkit::make_test_pki(sandbox_.root() / "pki");
  }
  void TearDown() override {
    ::unsetenv("VORNW_LEGACY_ARDENT_INSTALL_DIR");
    ::unsetenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR");
    ::unsetenv("VORNW_LAUNCHER_JOURNAL");
  }

  // The client package: the updater double with its scenario (or another
  // updater), a game stand-in, the server list and data, zipped by the zip
  // tool. Both programs carry the test publisher's signature: nothing of a
  // package runs before it passes the publisher check.
  fs::path make_package(const fs::path& updater = {}) {
    const fs::path tree = sandbox_.root() / "tree";
    fs::create_directories(tree / "Config");
    if (updater.empty()) {
      testkit::sign_elf(VORNW_LAUNCHER_DOUBLE, tree / "launcher.exe", pki_.publisher);
    } else {
      fs::copy_file(updater, tree / "launcher.exe");
    }
    fs::permissions(tree / "launcher.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    const json scenario = {
        {"checkversion", {{"steps", {{{"version", {{"game", 82}, {"local", "1.0"}, {"server", "1.1"}}}}}}}},
        {"updatebyplatform", {{"steps", {{{"progress", {{"position", 10}, {"total", 40}}}}, {{"post", 2028}}}}}}};
    sandbox_.write("tree/launcher.scenario.json", scenario.dump());
    // The client double, signed by the test publisher: the launch takes only a
    // folder whose client carries the publisher's signature.
    testkit::sign_elf(VORNW_ARDENT_DOUBLE, tree / "Ardent.exe", pki_.publisher);
    fs::permissions(tree / "Ardent.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    sandbox_.write("tree/Ardent.scenario.json", json{{"run_ms", 100}, {"exit", 0}}.dump());
    sandbox_.write("tree/Config/serverlist.ini", "[Server]\nCount=1\n");
    sandbox_.write("tree/Data/world.pak", std::string(2 << 20, 'w'));
    const fs::path zip = sandbox_.root() / "package.zip";
    EXPECT_TRUE(vornw::testing::zip_folder(tree, zip));
    return zip;
  }

  vornw::shell::runtime_testing::LoggedSandbox sandbox_;
  std::shared_ptr<LegacyRuntimeState> runtime_ = std::make_shared<LegacyRuntimeState>();
  std::shared_ptr<GameDeliveryState> delivery_ = game_delivery_state_new();
  std::shared_ptr<DeliverySettings> settings_ = std::make_shared<DeliverySettings>(DeliverySettings::from_environment());
  fs::path install_;
  testkit::TestPki pki_;

  // The probe the runs use: the real one, trusting the test root.
  SignatureProbeSettings probe_{VORNW_SIGNATURE_PROBE_EXE, {}, 20s};

  // The sandbox's folder settings with the two folders the test names.
  LegacyPathSettings path_settings() const {
    LegacyPathSettings paths = sandbox_.path_settings();
    paths.install_dir_variable = install_.string();
    paths.download_dir_variable = (sandbox_.root() / "downloads").string();
    return paths;
  }

  // delivery_task_create with the source policy, until the task completes or fails.
  void run_task(const std::string& policy, const std::string& key, DeliveryTask& t) {
    framework::Builder builder;
    builder.manage(delivery_);
    builder.manage(runtime_);
    builder.manage(settings_);
    builder.manage(vornw::shell::runtime_testing::fast_timings());
    builder.manage(path_settings());
    SignatureProbeSettings probe = probe_;
    probe.trusted_roots = pki_.root;
    builder.manage(probe);
    auto app = *builder.build_headless_for_testing();
    auto created = delivery_task_create(delivery_services(app), delivery_, {"82", DeliveryTaskType::Download, {}, {}, policy, key});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->status, DeliveryTaskStatus::Queued);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      t = task_context(*delivery_, created->task_id).value().task;
      if (t.status == DeliveryTaskStatus::Completed || t.status == DeliveryTaskStatus::Failed) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  // delivery_task_create through to a completed task, with one cut download.
  void deliver() {
    const fs::path package = make_package();
    vornw::testing::CdnDouble cdn(VORNW_CDN_EXE, sandbox_.root() / "cdn");
    const json scenario = {
        {"salt", kSalt},
        {"files",
         {{{"path", "/vornnet/82_clientfile_md5.ini"}, {"body", std::string(kPackage) + " | " + md5_of(package) + "\n"}},
          {{"path", std::string("/") + kPackage}, {"file", package.string()}}}},
        {"faults",
         {{{"path", std::string("/") + kPackage}, {"do", "cut"}, {"method", "GET"}, {"times", 1},
           {"after", fs::file_size(package) / 2}}}}};
    ASSERT_TRUE(cdn.start(scenario));

    DeliveryTask t;
    ASSERT_NO_FATAL_FAILURE(run_task("legacy-dock", "e2e", t));
    ASSERT_EQ(t.status, DeliveryTaskStatus::Completed) << (t.error ? t.error->message : "");
    EXPECT_EQ(t.progress_rate, 100.0);
    EXPECT_EQ(legacy_db_install_path().value(), install_.string());
    EXPECT_TRUE(is_legacy_install_dir(install_));
    // The cut download was fetched again.
    std::size_t gets = 0;
    for (const auto& line : cdn.journal()) gets += line["method"] == "GET" && line["path"] == std::string("/") + kPackage;
    EXPECT_GE(gets, 2u);
  }
};

TEST_F(DeliveryEndToEnd, CreateToCompletedThroughTheForcedUpdate) {
  ASSERT_NO_FATAL_FAILURE(deliver());
  // The unpacked updater ran the forced update.
  std::vector<std::string> modes;
  std::istringstream journal(vornw::testing::slurp(sandbox_.root() / "journal.jsonl"));
  for (std::string line; std::getline(journal, line);) {
    auto entry = json::parse(line);
    if (entry.value("event", "") != "start") continue;
    modes.push_back(entry["argv"][1]);
    EXPECT_EQ(entry["argv"][0], (install_ / "launcher.exe").string());
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"-checkversion", "-updatebyplatform"}));
}

// The road goes on to the game: runtime_launch_game finds the folder the
// delivery recorded and starts the unpacked client there.
TEST_F(DeliveryEndToEnd, TheLaunchStartsTheUnpackedGame) {
  ASSERT_NO_FATAL_FAILURE(deliver());
  save_update_success("82", install_, "up_to_date");

  framework::Builder builder;
  builder.manage(delivery_);
  builder.manage(runtime_);
  builder.manage(settings_);
  builder.manage(vornw::shell::runtime_testing::fast_timings());
  builder.manage(path_settings());
  builder.manage(SignatureProbeSettings{VORNW_SIGNATURE_PROBE_EXE, pki_.root, 20s});
  auto app = *builder.build_headless_for_testing();
  framework::Dispatcher commands;
  add_game_launch_commands(commands);
  LegacyLaunchContext context;
  context.token = "tok-e2e";
  context.server_index = 7;
  context.server_guid = "g";
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  framework::Responder responder([answered](bool ok, std::string text) { answered->set_value({ok, text}); },
                                 "Command was dropped");
  ASSERT_TRUE(commands.invoke(framework::Invocation{
      "runtime_launch_game",
      framework::Payload{json{{"request", to_json_value(runtime_testing::launch_request(context))}}},
      app.caller_for_testing("main", "vornw://localhost/index.html", true), responder}));
  auto reply = answered->get_future();
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  const auto [ok, text] = reply.get();
  ASSERT_TRUE(ok) << text;

  const fs::path journal = install_ / "Ardent.journal.jsonl";
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::vector<json> events;
  while (std::chrono::steady_clock::now() < end) {
    events.clear();
    std::istringstream in(fs::exists(journal) ? vornw::testing::slurp(journal) : std::string());
    for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
    const auto record = runtime_process_get(*runtime_, {"82"});
    if (record && record->status == "exited") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(events.empty()) << "the client never started";
  EXPECT_EQ(events.front()["event"], "start");
  // The client, run as root, ran from its checked copy in the shell's folder
  // of the game folder's copies.
  std::string exe = events.front()["exe"];
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  EXPECT_EQ(exe, (*checked_copies_dir_of(install_) / "Ardent.exe").string());
  EXPECT_EQ(events.front()["cwd"], install_.string());
  EXPECT_EQ(events.front()["argv"][1], "LauncherShellExecuteGame");
  EXPECT_EQ(runtime_process_get(*runtime_, {"82"}).value().status, "exited");
  (void)forget_update_success("82");
}

// A package over plain HTTP without an MD5 whose updater is a two-line script:
// every run of the task (the automatic retries included) refuses it after the
// unpacking, so the script never runs as root and no folder is recorded.
TEST_F(DeliveryEndToEnd, AnUnsignedUpdaterNeverRuns) {
  const fs::path ran = sandbox_.root() / "ran";
  const fs::path script = sandbox_.write("script", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  const fs::path package = make_package(script);
  vornw::testing::CdnDouble cdn(VORNW_CDN_EXE, sandbox_.root() / "cdn");
  ASSERT_TRUE(cdn.start(json{{"salt", kSalt}, {"files", {{{"path", std::string("/") + kPackage}, {"file", package.string()}}}}}));
  settings_->retry_backoff_unit = 1ms;
  DeliveryTask t;
  run_task(std::string("url:http://127.0.0.2/") + kPackage, "e2e-unsigned", t);
  ASSERT_EQ(t.status, DeliveryTaskStatus::Failed);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->message, "安装包中的 launcher.exe 未通过发布者签名校验（状态 NotSupportedFileFormat，发布者不一致）。");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "journal.jsonl"));
  EXPECT_EQ(legacy_db_install_path().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(sandbox_.root() / "downloads" / "82" / kPackage));
  EXPECT_FALSE(is_legacy_install_dir(install_));
  // The refusal is final: the package was fetched once, not once per retry.
  std::size_t gets = 0;
  for (const auto& line : cdn.journal()) gets += line["method"] == "GET" && line["path"] == std::string("/") + kPackage;
  EXPECT_EQ(gets, 1u);
}

// A script copied over the unpacked updater in place right after its check
// (a stand-in probe that does so after each answer) never runs: the updater
// that would start is copied and checked again at its start, and refused.
TEST_F(DeliveryEndToEnd, AnUpdaterSwappedAfterItsCheckNeverRuns) {
  probe_.program =
      testkit::write_swapping_probe(sandbox_.root(), VORNW_SIGNATURE_PROBE_EXE, install_ / "launcher.exe", true);
  const fs::path package = make_package();
  vornw::testing::CdnDouble cdn(VORNW_CDN_EXE, sandbox_.root() / "cdn");
  ASSERT_TRUE(cdn.start(json{{"salt", kSalt}, {"files", {{{"path", std::string("/") + kPackage}, {"file", package.string()}}}}}));
  DeliveryTask t;
  run_task(std::string("url:http://127.0.0.2/") + kPackage, "e2e-swapped", t);
  ASSERT_EQ(t.status, DeliveryTaskStatus::Failed);
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->message, "启动更新器失败 " + (install_ / "launcher.exe").string() +
                                  ": 未通过发布者签名校验（状态 NotSupportedFileFormat，发布者不一致）");
  EXPECT_FALSE(fs::exists(testkit::swapped_ran_marker(sandbox_.root())));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "journal.jsonl"));  // no updater ran at all
}

}  // namespace

