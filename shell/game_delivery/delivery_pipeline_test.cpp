// Whole runs of a delivery task and the start-up recovery, through the real
// curl against the CDN double, with ZIP packages made by the zip tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/account.h"
#include "base/test_support.h"
#include "shell/game_delivery/cdn.h"
#include "shell/game_delivery/delivery_commands.h"
#include "shell/game_delivery/delivery_pipeline.h"
#include "shell/game_delivery/package_fixtures_for_testing.h"
#include "shell/game_delivery/delivery_recovery.h"
#include "testkit/support/game_delivery/delivery_test_support.h"
#include "shell/game_delivery/run_failure_matchers.h"
#include "shell/game_delivery/install_path.h"
#include "shell/game_delivery/package_download.h"
#include "shell/signature_probe/signature_check.h"
#include "shell/legacy_paths/legacy_db.h"
#include "testkit/services/cdn_double.h"
#include "testkit/signing/signed_fixtures.h"
// The kill tests' hosts open the game updater's bridge windows, which an
// updater finds by their class and title: in a runtime folder of this
// program's own, never in one shared with another test run on the machine.
#include "testkit/support/platform/private_runtime_dir_for_testing.h"

using namespace vornw;
using namespace vornw::shell;
using vornw::testing::md5_of;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPipelineSalt = "0c9e8f5f2b8c0e9a7d4b1c8e6f3a2d1b";
constexpr const char* kPackage = "Ardenthero_v202601011.zip";


// The test publisher's PKI and the programs of the packages: one small ELF
// program signed by the publisher, and the same program unsigned.
struct PackagePrograms {
  vornw::testing::TempDir dir{"vornw-package-programs-"};
  testkit::TestPki pki = testkit::make_test_pki(dir.path() / "pki");
  fs::path plain = dir.path() / "plain";
  fs::path good = dir.path() / "good";
  PackagePrograms() {
    testkit::write_minimal_elf(plain);
    testkit::sign_elf(plain, good, pki.publisher);
    fs::permissions(good, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
};

class PipelineWorld : public vornw::testing::DeliveryWorld {
 protected:
  static void SetUpTestSuite() { programs_ = new PackagePrograms(); }
  static void TearDownTestSuite() {
    delete programs_;
    programs_ = nullptr;
  }
  void SetUp() override {
    if (!vornw::testing::enter_private_network()) GTEST_SKIP() << "no private network namespace here";
    DeliveryWorld::SetUp();
    settings_->cdn.domains = {"127.0.0.2/", "127.0.0.3/", "127.0.0.4/"};
    settings_->cdn.redir_data_salt = std::string(kPipelineSalt);
    settings_->preparing_wait = 10ms;
    settings_->download_pass_interval = 100ms;
    settings_->recovery_probe_limit = 3s;
    services_.forced_update = [this](const fs::path& folder) -> Status {
      updated_.push_back(folder);
      return {};
    };
    install_ = box_.root() / "games" / "ArdentHero";
    download_ = box_.root() / "downloads" / "82";
    ::setenv("VORNW_LEGACY_ARDENT_INSTALL_DIR", install_.c_str(), 1);
    ::setenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR", (box_.root() / "downloads").c_str(), 1);
    path_settings_->install_dir_variable = install_.string();
    path_settings_->download_dir_variable = (box_.root() / "downloads").string();
    cdn_ = std::make_unique<vornw::testing::CdnDouble>(VORNW_CDN_EXE, box_.root() / "cdn");
    *probe_settings_ = {VORNW_SIGNATURE_PROBE_EXE, programs_->pki.root, 20s};
    package_ = make_package();
    invalidate_install_dir_cache();
  }
  void TearDown() override {
    if (!cdn_) return;
    cdn_.reset();
    ::unsetenv("VORNW_LEGACY_ARDENT_INSTALL_DIR");
    ::unsetenv("VORNW_LEGACY_ARDENT_DOWNLOAD_DIR");
    DeliveryWorld::TearDown();
  }

  // A client package: the marker files (the client and the updater signed by
  // the publisher unless others are given) and some data, zipped by the zip tool.
  fs::path make_package(const std::string& name = "package", const fs::path& ardent = {},
                        const fs::path& launcher = {}) {
    const fs::path tree = box_.root() / (name == "package" ? std::string("tree") : name + "-tree");
    fs::create_directories(tree / "Config");
    fs::copy_file(ardent.empty() ? programs_->good : ardent, tree / "Ardent.exe");
    fs::copy_file(launcher.empty() ? programs_->good : launcher, tree / "launcher.exe");
    box_.write(fs::relative(tree, box_.root()) / "Config/serverlist.ini", "[Server]\nCount=1\n");
    std::string data(600 << 10, '\0');
    std::uint32_t x = 88172645u;
    for (auto& b : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<char>(x % 7 == 0 ? x : 'a');
    }
    box_.write(fs::relative(tree, box_.root()) / "Data/world.pak", data);
    const fs::path zip = box_.root() / (name + ".zip");
    EXPECT_TRUE(vornw::testing::zip_folder(tree, zip));
    return zip;
  }
  std::uint64_t package_size() { return fs::file_size(package_); }

  void start(std::vector<json> files, std::vector<json> faults = {}) {
    json s = {{"files", files}, {"faults", faults}, {"salt", kPipelineSalt}};
    ASSERT_TRUE(cdn_->start(s));
  }
  json package_file(const std::string& name = kPackage) { return {{"path", "/" + name}, {"file", package_.string()}}; }
  static json index_file(const std::string& md5) {
    return {{"path", "/vornnet/82_clientfile_md5.ini"}, {"body", std::string(kPackage) + "|" + md5 + "\n"}};
  }
  std::vector<json> gets() {
    std::vector<json> out;
    for (auto& line : cdn_->journal()) {
      if (line["method"] == "GET" && line["path"] == std::string("/") + kPackage) out.push_back(line);
    }
    return out;
  }
  // The double writes a request's line once its reply has gone out, which
  // can come after the client has read the whole reply: wait (up to a few
  // seconds) for the lines of the requests the run made.
  std::vector<json> gets(std::size_t expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto out = gets();
    while (out.size() < expected && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = gets();
    }
    return out;
  }

  // A queued task with the sandbox's folders.
  std::string queued_task(std::optional<std::string> policy = std::nullopt) {
    const std::string id = add_task(DeliveryTaskStatus::Queued);
    (void)state_->with_data([&](GameDeliveryData& d) {
      auto& entry = d.tasks.at(id);
      entry.install_dir = install_;
      entry.download_dir = download_;
      entry.source_policy = policy;
    });
    return id;
  }
  RunStatus run(const std::string& id) {
    return run_delivery_task(services_, *state_, id, task_context(*state_, id).value().cancel_flag);
  }
  std::string custom_url() { return std::string("url:http://127.0.0.2/") + kPackage; }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name != "delivery:task_state_changed") continue;
      out.push_back(e.payload["status"].get<std::string>() + "/" + e.payload["pipeline_stage"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<vornw::testing::CdnDouble> cdn_;
  fs::path package_, install_, download_;
  std::vector<fs::path> updated_;
  static inline PackagePrograms* programs_ = nullptr;
};

TEST_F(PipelineWorld, IndexHitDownloadWithACutMd5UnpackAndRecord) {
  start({index_file(md5_of(package_)), package_file()},
        {{{"path", std::string("/") + kPackage}, {"do", "cut"}, {"method", "GET"}, {"times", 1},
          {"after", package_size() / 3}}});
  const auto id = queued_task(std::string("legacy-dock"));
  auto ran = run(id);
  ASSERT_TRUE(ran) << ran.error();

  const auto t = task(id);
  EXPECT_EQ(t.status, DeliveryTaskStatus::Completed);
  EXPECT_EQ(t.progress_rate, 100.0);
  EXPECT_EQ(t.target_version, "Ardenthero_v202601011");
  EXPECT_EQ(t.total_file_count, 4u);
  EXPECT_EQ(t.downloaded_bytes, package_size());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing/download", "downloading/download", "installing/verify",
                                                  "installing/install", "installing/update", "completed/update"}));
  EXPECT_TRUE(task_context(*state_, id).value().post_install_pending);
  EXPECT_EQ(updated_, std::vector<fs::path>{install_});

  // On disk: the client, InstallPath, no package and no partial file.
  EXPECT_TRUE(is_legacy_install_dir(install_));
  EXPECT_EQ(legacy_db_install_path().value(), install_.string());
  EXPECT_FALSE(fs::exists(download_ / kPackage));
  EXPECT_FALSE(fs::exists(download_ / (std::string(kPackage) + ".temp")));
  const auto g = gets(2);
  ASSERT_GE(g.size(), 2u);
  EXPECT_EQ(g[0]["bytes_sent"], package_size() / 3);

  for (const char* category :
       {"delivery.package.resolving", "delivery.package.resolve.start", "delivery.package.resolve",
        "delivery.package.cache_check", "delivery.package.download_md5", "delivery.package.download_ready",
        "delivery.package.install_result", "delivery.post_install_update.start",
        "delivery.post_install_update.result"}) {
    SCOPED_TRACE(category);
    EXPECT_EQ(log_records(category).size(), 1u);
  }
  const auto start = log_records("delivery.package.resolve.start").at(0)["details"];
  EXPECT_EQ(start["index"], "vornnet/82_clientfile_md5.ini");
  EXPECT_EQ(start["default_domain"], "127.0.0.2/");
  EXPECT_EQ(start["source_policy"], "legacy-dock");
  const auto result = log_records("delivery.package.install_result").at(0)["details"];
  EXPECT_EQ(result["installed_file_count"], 4);
  EXPECT_EQ(result["package_file_removed"], true);
  EXPECT_EQ(log_records("delivery.package.resolve").at(0)["details"]["signed"], true);
}

TEST_F(PipelineWorld, ACachedPackageIsInstalledWithoutADownload) {
  struct Case {
    const char* name;
    bool index_md5;
  };
  for (const Case c : {Case{"with MD5", true}, Case{"without MD5", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    start({index_file(md5_of(package_)), package_file()});
    fs::create_directories(download_);
    fs::copy_file(package_, download_ / kPackage, fs::copy_options::overwrite_existing);
    vornw::testing::put(download_ / (std::string(kPackage) + ".temp"), "old partial");
    const auto id = queued_task(c.index_md5 ? std::nullopt : std::optional(custom_url()));
    auto ran = run(id);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(gets().empty());
    EXPECT_FALSE(fs::exists(download_ / (std::string(kPackage) + ".temp")));
    EXPECT_TRUE(is_legacy_install_dir(install_));
    const auto md5_lines = log_records("delivery.package.cache_md5");
    EXPECT_EQ(md5_lines.size(), 1u);  // only the run with an MD5 computes one
    EXPECT_EQ(md5_lines.at(0)["details"]["matched"], true);
  }
  EXPECT_EQ(log_records("delivery.package.reuse").size(), 2u);
}

// Installed into a folder of a player's account, the game folder and
// everything the delivery extracted are that account's, given relative to the
// held folder; a folder root alone can write keeps them root's.
TEST_F(PipelineWorld, WhatTheDeliveryExtractsInAPlayersFolderIsThePlayers) {
  auto player = vornw::platform::account_named("vornw-window");
  ASSERT_TRUE(player) << player.error();
  start({index_file(md5_of(package_)), package_file()});
  fs::create_directories(download_);
  fs::copy_file(package_, download_ / kPackage, fs::copy_options::overwrite_existing);
  fs::create_directories(install_.parent_path());
  ASSERT_EQ(::chown(install_.parent_path().c_str(), player->uid, player->gid), 0);
  auto ran = run(queued_task());
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(is_legacy_install_dir(install_));
  std::size_t entries = 0;
  struct stat st {};
  ASSERT_EQ(::lstat(install_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, player->uid);
  for (const auto& e : fs::recursive_directory_iterator(install_)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, player->uid) << e.path();
    EXPECT_EQ(st.st_gid, player->gid) << e.path();
    ++entries;
  }
  EXPECT_GE(entries, 5u);

  // Under root's folders alone, root's.
  ASSERT_EQ(::chown(install_.parent_path().c_str(), 0, 0), 0);
  fs::remove_all(install_);
  fs::copy_file(package_, download_ / kPackage, fs::copy_options::overwrite_existing);
  invalidate_install_dir_cache();
  ran = run(queued_task());
  ASSERT_TRUE(ran) << ran.error();
  for (const auto& e : fs::recursive_directory_iterator(install_)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
  }
}

TEST_F(PipelineWorld, AnMd5MismatchDeletesThePartialFileAndTheNextRunStartsAtZero) {
  start({index_file(std::string(32, 'a')), package_file()});
  const auto id = queued_task();
  // Half the package is already there.
  fs::create_directories(download_);
  vornw::testing::put(download_ / (std::string(kPackage) + ".temp"),
                      vornw::testing::slurp(package_).substr(0, package_size() / 2));
  auto ran = run(id);
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error(), IsFailure(FailureKind::Retry, "安装包 MD5 校验失败 localFileMd5:" + md5_of(package_) +
                                                           ", onlineMd5:" + std::string(32, 'a')));
  EXPECT_FALSE(fs::exists(download_ / (std::string(kPackage) + ".temp")));
  EXPECT_EQ(log_records("delivery.package.download_md5").at(0)["level"], "error");

  ASSERT_FALSE(run(id));
  const auto g = gets(2);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0]["range_start"], package_size() / 2);
  EXPECT_TRUE(g[1]["range_start"].is_null() || g[1]["range_start"] == 0) << g[1].dump();
  EXPECT_FALSE(fs::exists(install_ / "Ardent.exe"));
}

// A damaged package of the right size is dropped after the failed unpacking,
// so the next run fetches it again instead of failing for ever.
TEST_F(PipelineWorld, ACorruptCachedPackageIsDiscardedAndFetchedAgain) {
  start({package_file()});
  fs::create_directories(download_);
  vornw::testing::put(download_ / kPackage, std::string(package_size(), 'x'));
  const auto id = queued_task(custom_url());
  auto first = run(id);
  ASSERT_FALSE(first);
  // A damaged package goes, and another run may fetch a sound one.
  EXPECT_THAT(first.error(), IsFailure(FailureKind::Retry, ::testing::StartsWith("安装包不是有效 ZIP")));
  EXPECT_FALSE(fs::exists(download_ / kPackage));
  EXPECT_TRUE(gets().empty());

  auto second = run(id);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(gets(1).size(), 1u);
  EXPECT_TRUE(is_legacy_install_dir(install_));
}

// A package over plain HTTP without an MD5 whose client or updater does not
// carry the publisher's valid signature: refused after the unpacking, before
// the forced update runs and before the folder is recorded; the package goes.
TEST_F(PipelineWorld, AProgramWithoutThePublishersSignatureIsRefusedBeforeAnythingRuns) {
  const fs::path script = box_.write("programs/script", "#!/bin/sh\ntouch /tmp/vornw-ran-unchecked\n");
  const fs::path tampered = box_.root() / "programs" / "tampered";
  std::string bytes = vornw::testing::slurp(programs_->good);
  bytes[bytes.size() / 3] ^= 0x20;
  vornw::testing::put(tampered, bytes);
  const fs::path other = box_.root() / "programs" / "other";
  testkit::sign_elf(programs_->plain, other, programs_->pki.other_company);
  struct Case {
    const char* name;
    fs::path ardent, launcher;
    std::string error;
    const char* removed;  // the refused program, gone from the folder
  };
  const std::vector<Case> cases = {
      {"an updater that is a two-line script", {}, script,
       "安装包中的 launcher.exe 未通过发布者签名校验（状态 NotSupportedFileFormat，发布者不一致）。", "launcher.exe"},
      {"a signed updater changed afterwards", {}, tampered,
       "安装包中的 launcher.exe 未通过发布者签名校验（状态 HashMismatch，发布者一致）。", "launcher.exe"},
      {"an updater signed by another company", {}, other,
       "安装包中的 launcher.exe 未通过发布者签名校验（状态 Valid，发布者不一致）。", "launcher.exe"},
      {"an unsigned client", programs_->plain, {},
       "安装包中的 Ardent.exe 未通过发布者签名校验（状态 NotSigned，发布者不一致）。", "Ardent.exe"},
  };
  std::vector<json> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("Ardenthero_v20260301{}.zip", i);
    files.push_back({{"path", "/" + name}, {"file", make_package(name, cases[i].ardent, cases[i].launcher).string()}});
  }
  start(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    const std::string name = fmt::format("Ardenthero_v20260301{}.zip", i);
    const std::string id = queued_task("url:http://127.0.0.2/" + name);
    auto result = run(id);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), IsFailure(FailureKind::Final, c.error));  // no other run mends it
    EXPECT_TRUE(updated_.empty());                            // nothing ran
    EXPECT_EQ(legacy_db_install_path().value(), std::nullopt);  // nothing recorded
    EXPECT_FALSE(fs::exists(download_ / name));                 // the package is discarded
    EXPECT_FALSE(fs::exists(install_ / c.removed));
    EXPECT_FALSE(is_legacy_install_dir(install_));
  }
  EXPECT_FALSE(fs::exists("/tmp/vornw-ran-unchecked"));
}

TEST_F(PipelineWorld, APausedRunLeavesThePauseAndThePartialFile) {
  start({package_file()}, {{{"path", std::string("/") + kPackage}, {"do", "throttle"}, {"bytes_per_sec", 100000}}});
  const auto id = queued_task(custom_url());
  auto flag = task_context(*state_, id).value().cancel_flag;
  std::thread pause([&] {
    std::this_thread::sleep_for(1500ms);
    (void)stop_task(services_, *state_, id, DeliveryTaskStatus::Paused);
  });
  auto ran = run_delivery_task(services_, *state_, id, flag);
  pause.join();
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error(), IsCancelled());
  EXPECT_EQ(task(id).status, DeliveryTaskStatus::Paused);
  const fs::path partial = download_ / (std::string(kPackage) + ".temp");
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_LT(fs::file_size(partial), package_size());
  EXPECT_FALSE(fs::exists(install_ / "Ardent.exe"));
}

// A valid archive without the client's files is no installation: nothing is
// recorded, no marker file shows, the package goes and the next run fetches
// it afresh.
TEST_F(PipelineWorld, APackageWithoutTheClientIsNotRecorded) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"a readme only", {"readme.txt"}},
      {"the server list without the programs", {"readme.txt", "Config/serverlist.ini"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::remove_all(box_.root() / "bare");
    for (const auto& f : c.files) box_.write(fs::path("bare") / f, "text of " + f);
    const fs::path zip = box_.root() / (std::string(c.name) + ".zip");
    ASSERT_TRUE(vornw::testing::zip_folder(box_.root() / "bare", zip));
    start({{{"path", std::string("/") + kPackage}, {"file", zip.string()}}});
    const auto id = queued_task(custom_url());
    auto ran = run(id);
    ASSERT_FALSE(ran);
    EXPECT_THAT(ran.error(), IsFailure(FailureKind::Retry, std::string(kNotAGameFolderText)));
    EXPECT_FALSE(legacy_db_install_path().value());
    EXPECT_FALSE(fs::exists(download_ / kPackage));
    EXPECT_FALSE(is_legacy_install_dir(install_));
    EXPECT_FALSE(fs::exists(install_ / "Config" / "serverlist.ini"));  // staged, never put in place
    EXPECT_TRUE(updated_.empty());
    ASSERT_FALSE(run(id));
    EXPECT_EQ(gets(2).size(), 2u);  // fetched again, not the same bad package reused
  }
}

// Failures that no run can mend end the task at once: a read-only Vorn.net
// folder (the record cannot be written), and an install folder or a
// download folder on a file system too small for the package (the latter
// read as a full disk, naming the folder and the bytes needed). Each in a
// child with a mount namespace of its own.
TEST_F(PipelineWorld, AFailureNoRunCanMendFailsTheTaskAtOnce) {
  struct Case {
    const char* name;
    fs::path mount_point;
    const char* options;
    std::string error_start;
  };
  const fs::path vorn_net = box_.root() / "programdata" / "Vorn.net";
  const Case cases[] = {
      {"read-only Vorn.net", vorn_net, "ro,size=1m", "锁定 Vornnet.db 失败 "},
      {"full install folder", install_.parent_path(), "size=64k", "安装目录磁盘空间不足"},
      // The size probe knows the package: curl is not started.
      {"full download folder", download_, "size=16k", "下载目录磁盘空间不足 " + download_.string() + ": 还需要 "},
  };
  settings_->retry_backoff_unit = 10ms;
  start({package_file()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.mount_point);
    const fs::path report = box_.root() / "report.json";
    fs::remove(report);
    const int code = vornw::testing::in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0) return 77;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
      if (::mount("tmpfs", c.mount_point.c_str(), "tmpfs", c.options[0] == 'r' ? MS_RDONLY : 0,
                  c.options) != 0) {
        return 77;
      }
      const auto id = queued_task(custom_url());
      delivery_worker_thread(services_, state_, id, task_context(*state_, id).value().cancel_flag);
      const auto t = task(id);
      const auto retries = log_records("delivery.task.retry");
      json out{{"failed", t.status == DeliveryTaskStatus::Failed},
               {"message", t.error ? json(t.error->message) : json(nullptr)},
               {"retries", std::count_if(retries.begin(), retries.end(),
                                         [&](const json& r) { return r["details"]["task_id"] == id; })},
               {"recorded", legacy_db_install_path().value_or(std::nullopt).has_value()}};
      vornw::testing::put(report, out.dump());
      return 0;
    });
    if (code == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(code, 0);
    const auto out = json::parse(vornw::testing::slurp(report));
    EXPECT_EQ(out["failed"], true) << out.dump();
    EXPECT_TRUE(out["message"].get<std::string>().starts_with(c.error_start)) << out.dump();
    EXPECT_EQ(out["retries"], 0) << out.dump();
    EXPECT_EQ(out["recorded"], false) << out.dump();
  }
}

TEST(PartialFragments, TheLargerWinsAndEqualSizesKeepTemp) {
  vornw::testing::TempDir dir("fragments-");
  struct Case {
    const char* name;
    std::optional<std::size_t> temp, old;
    std::optional<std::size_t> after;
  };
  const Case cases[] = {
      {"old larger", 100, 200, 200},
      {"temp larger", 300, 200, 300},
      {"equal", 150, 150, 150},
      {"only old", std::nullopt, 80, 80},
      {"only temp", 90, std::nullopt, 90},
      {"none", std::nullopt, std::nullopt, std::nullopt},
  };
  const fs::path temp = dir.path() / "Ardenthero_v1.zip.temp", old = dir.path() / "Ardenthero_v1.zip.downloading";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp), fs::remove(old);
    if (c.temp) vornw::testing::put(temp, std::string(*c.temp, 't'));
    if (c.old) vornw::testing::put(old, std::string(*c.old, 'o'));
    ASSERT_TRUE(merge_partial_fragments(dir.path(), "Ardenthero_v1.zip"));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(fs::exists(temp) ? std::optional(fs::file_size(temp)) : std::nullopt, c.after);
  }
}

class RecoveryWorld : public PipelineWorld {
 protected:
  fs::path partial(const std::string& name, std::size_t bytes, int age_secs) {
    const fs::path path = box_.write(fs::path("downloads") / "82" / name, std::string(bytes, 'p'));
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - age_secs;
    utimbuf times{when, when};
    ::utime(path.c_str(), &times);
    return path;
  }
  std::size_t task_count() {
    return state_->with_data([](GameDeliveryData& d) { return d.tasks.size(); }).value();
  }
};

TEST_F(RecoveryWorld, TheNewestPartialFileComesBackPausedWithItsProgress) {
  std::string thousand(1000, 'z');
  box_.write("remote.zip", thousand);
  start({{{"path", "/Ardenthero_v202601021.zip"}, {"file", (box_.root() / "remote.zip").string()}}});
  partial("Ardenthero_v202601011.zip.temp", 900, 300);
  partial("Ardenthero_v202601021.zip.temp", 100, 10);  // written last, smaller
  partial("Ardenthero_v202601021.zip.downloading", 250, 20);
  partial("readme.txt.temp", 10, 0);
  partial("ardenthero_v202601031.zip.temp", 10, 0);
  partial("Ardenthero_v202601041.zip.temp", 0, 0);

  auto restored = recover_unfinished_downloads(services_, *state_);
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(*restored);
  const auto& t = **restored;
  EXPECT_TRUE(t.task_id.starts_with("delivery-recovered-82-"));
  EXPECT_EQ(t.status, DeliveryTaskStatus::Paused);
  EXPECT_EQ(t.target_version, "Ardenthero_v202601021");
  EXPECT_EQ(t.downloaded_bytes, 250u);
  EXPECT_EQ(t.total_bytes, 1000u);
  EXPECT_EQ(t.progress_rate, 21.0);
  // Folded into .temp; the other version is left alone.
  EXPECT_EQ(fs::file_size(download_ / "Ardenthero_v202601021.zip.temp"), 250u);
  EXPECT_FALSE(fs::exists(download_ / "Ardenthero_v202601021.zip.downloading"));
  EXPECT_EQ(fs::file_size(download_ / "Ardenthero_v202601011.zip.temp"), 900u);

  const auto selected = log_records("delivery.recovery.selected").at(0)["details"];
  EXPECT_EQ(selected["candidate_count"], 2);
  EXPECT_EQ(selected["selected_suffix"], ".downloading");
  EXPECT_EQ(selected["candidates"][1]["file_name"], "Ardenthero_v202601011.zip");
  const auto line = log_records("delivery.recovery.task_restored").at(0)["details"];
  // Kept unsigned: each run signs it when it uses it.
  EXPECT_EQ(line["source_policy"], "url:https://127.0.0.2/Ardenthero_v202601021.zip");
  EXPECT_EQ(task_context(*state_, t.task_id).value().source_policy, "url:https://127.0.0.2/Ardenthero_v202601021.zip");
  EXPECT_EQ(events().size(), 1u);

  // Never twice: the second call hands back the same task.
  auto again = recover_unfinished_downloads(services_, *state_);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->task_id, t.task_id);
  EXPECT_EQ(task_count(), 1u);
  EXPECT_EQ(events().size(), 1u);

  // The restored task is what a create hands back.
  EXPECT_EQ(delivery_task_create(services_, state_, {"82", DeliveryTaskType::Download, {}, {}, {}, "key"}).value().task_id,
            t.task_id);
}

TEST_F(RecoveryWorld, WithoutTheCdnTheProgressIsFour) {
  partial("Ardenthero_v202601011.zip.temp", 250, 5);
  settings_->recovery_probe_limit = 1s;
  auto restored = recover_unfinished_downloads(services_, *state_);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->progress_rate, 4.0);
  EXPECT_FALSE((*restored)->total_bytes);
  EXPECT_TRUE(log_records("delivery.recovery.task_restored").at(0)["details"]["total_bytes"].is_null());
}

TEST_F(RecoveryWorld, AnInstalledClientOrNoFolderRestoresNothing) {
  auto nothing = recover_unfinished_downloads(services_, *state_);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(log_records("delivery.recovery.none").size(), 1u);

  const auto temp = partial("Ardenthero_v202601011.zip.temp", 100, 5);
  const auto old = partial("Ardenthero_v202601011.zip.downloading", 400, 5);
  box_.write("games/ArdentHero/Ardent.exe", "g");
  box_.write("games/ArdentHero/launcher.exe", "l");
  box_.write("games/ArdentHero/config/ServerList.ini", "s");
  auto skipped = recover_unfinished_downloads(services_, *state_);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(log_records("delivery.recovery.skipped_installed").at(0)["details"]["partial_files_preserved"], true);
  EXPECT_EQ(fs::file_size(temp), 100u);
  EXPECT_EQ(fs::file_size(old), 400u);
  EXPECT_EQ(task_count(), 0u);

  // A complete package whose client is installed and recorded goes; one of
  // an installed client that nothing recorded stays.
  const auto package = partial("Ardenthero_v202601011.zip", 500, 5);
  ASSERT_TRUE(recover_unfinished_downloads(services_, *state_));
  EXPECT_TRUE(fs::exists(package));
  ASSERT_TRUE(write_install_path(box_.root() / "games" / "ArdentHero", false));
  ASSERT_TRUE(recover_unfinished_downloads(services_, *state_));
  EXPECT_FALSE(fs::exists(package));
  EXPECT_EQ(log_records("delivery.recovery.package_removed").size(), 1u);
  EXPECT_EQ(fs::file_size(temp), 100u);
  EXPECT_EQ(fs::file_size(old), 400u);
}

// kill -9 of the process that runs the task, at three points, then a new
// process: the download comes back paused and is resumed, or a new create
// carries on; either way the task ends completed.
class KillWorld : public PipelineWorld {
 protected:
  pid_t start_host(const std::string& mode, const std::string& stall, const fs::path& out) {
    ::setenv("VORNW_DELIVERY_CDN_DOMAINS", "127.0.0.2/,127.0.0.3/,127.0.0.4/", 1);
    ::setenv("VORNW_DELIVERY_REDIR_DATA_SALT", kPipelineSalt, 1);
    ::setenv("VORNW_DELIVERY_EVENTS", events_file().c_str(), 1);
    ::setenv("VORNW_DELIVERY_DEFAULT_INSTALL_DIR", path_settings_->default_install_dir.c_str(), 1);
    if (stall.empty()) {
      ::unsetenv("VORNW_DELIVERY_STALL");
    } else {
      ::setenv("VORNW_DELIVERY_STALL", stall.c_str(), 1);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VORNW_DELIVERY_SIGNATURE_PROBE", VORNW_SIGNATURE_PROBE_EXE, 1);
      ::setenv("VORNW_TRUSTED_ROOTS", programs_->pki.root.c_str(), 1);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::execl(VORNW_DELIVERY_HOST, VORNW_DELIVERY_HOST, mode.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  fs::path events_file() { return box_.root() / "host-events.jsonl"; }
  bool stalled() { return vornw::testing::slurp(events_file()).find("\"stalled\"") != std::string::npos; }
  // Processes whose command line names the partial file.
  int curls_on(const fs::path& partial) {
    int count = 0;
    for (const auto& proc : fs::directory_iterator("/proc")) {
      const std::string pid = proc.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = vornw::testing::slurp(proc.path() / "cmdline");
      const std::string stat = vornw::testing::slurp(proc.path() / "stat");
      if (cmdline.find(partial.string()) != std::string::npos && stat.find(") Z ") == std::string::npos) ++count;
    }
    return count;
  }
  // Every file of the install folder under its own name is whole.
  void expect_no_short_file() {
    if (!fs::exists(install_)) return;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      if (!entry.is_regular_file()) continue;
      const auto name = entry.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".part")) continue;  // an unpacking temporary
      const fs::path source = box_.root() / "tree" / fs::relative(entry.path(), install_);
      ASSERT_TRUE(fs::exists(source)) << entry.path();
      EXPECT_EQ(fs::file_size(entry.path()), fs::file_size(source)) << entry.path();
    }
  }
  int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(KillWorld, AKilledRunComesBackAndEndsCompleted) {
  for (const std::string point : {"download", "verify", "install", "recorded", "placed", "update"}) {
    SCOPED_TRACE(point);
    fs::remove_all(install_);
    fs::remove_all(download_);
    fs::remove(events_file());
    fs::remove(legacy_db_path().value());
    invalidate_install_dir_cache();
    start({index_file(md5_of(package_)), package_file()},
          point == "download" ? std::vector<json>{{{"path", std::string("/") + kPackage},
                                                   {"do", "throttle"}, {"method", "GET"},
                                                   {"times", 1},
                                                   {"bytes_per_sec", 20000}}}
                              : std::vector<json>{});
    const pid_t host = start_host("start", point, box_.root() / "first.out");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!stalled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stalled());
    ::kill(host, SIGKILL);
    wait_exit(host);

    // Nothing writes on, no file is cut short; the folder is not taken for an
    // installation until the record knows it and owes the update.
    const fs::path partial = download_ / (std::string(kPackage) + ".temp");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(curls_on(partial), 0);
    EXPECT_EQ(is_legacy_install_dir(install_), point == "placed" || point == "update");
    const bool recorded = point == "recorded" || point == "placed" || point == "update";
    EXPECT_EQ(legacy_db_install_path().value(), recorded ? std::optional(install_.string()) : std::nullopt);
    EXPECT_EQ(recorded_install_owing_update(), recorded ? std::optional(install_) : std::nullopt);
    expect_no_short_file();

    const pid_t again = start_host("restart", "", box_.root() / "second.out");
    ASSERT_EQ(wait_exit(again), 0);
    const auto reply = json::parse(vornw::testing::slurp(box_.root() / "second.out"));
    EXPECT_EQ(reply["status"], "completed") << reply.dump();
    // Every killed run comes back by itself: the partial file, the complete
    // package, or the update the record still owes.
    EXPECT_TRUE(reply["task_id"].get<std::string>().starts_with("delivery-recovered-82-")) << reply.dump();
    EXPECT_TRUE(is_legacy_install_dir(install_));
    EXPECT_EQ(legacy_db_install_path().value(), install_.string());
    EXPECT_FALSE(recorded_install_owing_update());
    EXPECT_FALSE(fs::exists(path_settings_->default_install_dir));  // no second copy
    EXPECT_NE(vornw::testing::slurp(events_file()).find("\"updated\""), std::string::npos);
    expect_no_short_file();
    // No package is left behind, also when the kill came between the install
    // and the package's removal.
    EXPECT_FALSE(fs::exists(download_ / kPackage));
  }
}

// The shell killed while the game's real updater patches the folder (the
// updater double, started by the forced update; it outlives the shell), then
// started again: the update it still owes waits until that updater has
// ended, so one updater works on the folder at a time, and then completes.
TEST_F(KillWorld, AShellKilledDuringTheUpdaterRunLeavesOneUpdaterAtATime) {
  const fs::path launcher = box_.root() / "programs" / "launcher";
  fs::create_directories(launcher.parent_path());
  testkit::sign_elf(VORNW_LAUNCHER_DOUBLE, launcher, programs_->pki.publisher);
  ::chmod(launcher.c_str(), 0755);
  package_ = make_package("killed-update", programs_->good, launcher);
  const fs::path journal = box_.root() / "launcher.jsonl";
  box_.write("launcher.json",
             json{{"checkversion", {{"steps", {{{"version", {{"game", 82}, {"local", "1.0"}, {"server", "1.1"}}}}}}}},
                  {"updatebyplatform",
                   {{"find_ms", 500},
                    {"steps", {{{"progress", {{"position", 1}, {"total", 4}}}}, {{"sleep_ms", 2500}},
                               {{"progress", {{"position", 4}, {"total", 4}}}}, {{"post", 2028}}}}}}}
                 .dump());
  ::setenv("VORNW_LAUNCHER_SCENARIO", (box_.root() / "launcher.json").c_str(), 1);
  ::setenv("VORNW_LAUNCHER_JOURNAL", journal.c_str(), 1);
  ::setenv("VORNW_DELIVERY_REAL_UPDATE", "1", 1);
  start({index_file(md5_of(package_)), package_file()});
  const auto lines = [&] {
    std::vector<json> out;
    std::istringstream in(vornw::testing::slurp(journal));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  };
  const auto patching = [&] {
    for (const auto& line : lines())
      if (line.value("event", "") == "start" && line["argv"].size() > 1 && line["argv"][1] == "-updatebyplatform")
        return true;
    return false;
  };

  const pid_t host = start_host("start", "", box_.root() / "first.out");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!patching() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(patching());
  ::kill(host, SIGKILL);
  wait_exit(host);
  EXPECT_EQ(recorded_install_owing_update(), std::optional(install_));

  const pid_t again = start_host("restart", "", box_.root() / "second.out");
  const int code = wait_exit(again);
  ::unsetenv("VORNW_DELIVERY_REAL_UPDATE");
  ::unsetenv("VORNW_LAUNCHER_SCENARIO");
  ::unsetenv("VORNW_LAUNCHER_JOURNAL");
  ASSERT_EQ(code, 0);
  const auto reply = json::parse(vornw::testing::slurp(box_.root() / "second.out"));
  EXPECT_EQ(reply["status"], "completed") << reply.dump();
  EXPECT_FALSE(recorded_install_owing_update());

  // Each updater starts only once every earlier one has ended.
  std::set<int> live;
  std::vector<std::string> modes;
  for (const auto& line : lines()) {
    const std::string event = line.value("event", "");
    if (event == "start") {
      EXPECT_TRUE(live.empty()) << "started beside a running updater: " << line.dump();
      live.insert(line["pid"].get<int>());
      modes.push_back(line["argv"][1]);
    } else if (event == "exit") {
      live.erase(line["pid"].get<int>());
    }
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"-checkversion", "-updatebyplatform", "-checkversion", "-updatebyplatform"}));
}

}  // namespace
