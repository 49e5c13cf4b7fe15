// The engine's download steps against the update mirrors of the services
// double.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/support/launcher/ftp_test_servers.h"
#include "testkit/support/launcher/test_support.h"
#include "launcher/update_engine.h"
#include "launcher/url_download.h"
#include "platform/message_box.h"
#include "testkit/services/black_hole.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace vornw::launcher {
namespace {

using nlohmann::json;
using testing::pattern_bytes;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;

struct Seen {
  std::vector<unsigned> messages;  // WM_COPYDATA as its record's code
  std::vector<FileDownloadRecord> records;
  std::vector<std::string> boxes;
};

class EngineDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.platform_files = {{"Vorn.net\\bin\\a.dll", pattern_bytes(70000, 1)},
                               {"Vorn.net\\b.txt", "b content"},
                               {"Vorn.net\\empty.dat", ""}};
    fixture_.inner_version = 9;
    fixture_.cfg_chain = {7, 8, 9};
    testkit::publish_update_fixture(work_.path() / "tree", fixture_);
    double_ = std::make_unique<testkit::ServicesDouble>(work_.path() / "double", scenario(json::array()));
    settings_.http.header_timeout = std::chrono::milliseconds(700);
    settings_.http.stall_time = std::chrono::seconds(1);
    settings_.http.ca_file = double_->ca_file().string();
    settings_.system.stall_time = std::chrono::seconds(1);
    settings_.system.ca_file = settings_.http.ca_file;
    platform::set_message_box_presenter(
        [this](std::string_view, std::string_view text, platform::MessageBoxKind) { seen_.boxes.emplace_back(text); });
    fs::create_directories(temp_folder());
  }
  void TearDown() override { platform::set_message_box_presenter(nullptr); }

  json scenario(json faults) const {
    return {{"update",
             {{"mirrors", {{"m", {{"root", (work_.path() / "tree").string()}}}, {"gone", {{"down", true}, {"root", "/"}}}}},
              {"faults", faults}}}};
  }
  std::string base(const std::string& mirror = "m") const { return double_->http_url("/update/" + mirror); }
  fs::path temp_folder() const { return work_.path() / "Patch" / "Temp"; }

  std::unique_ptr<UpdateEngine> engine(std::function<void(unsigned)> on_message = {}) {
    auto e = std::make_unique<UpdateEngine>(
        [this, on_message](unsigned message, std::uintptr_t, std::intptr_t lparam) {
          if (message == WM_COPYDATA) {
            const auto* data = reinterpret_cast<const CopyDataStruct*>(lparam);
            message = static_cast<unsigned>(data->dw_data);
            seen_.records.push_back(*static_cast<const FileDownloadRecord*>(data->lp_data));
          }
          seen_.messages.push_back(message);
          if (on_message) on_message(message);
          return std::intptr_t{0};
        },
        [](int) { return false; }, settings_);
    e->temp_folder = temp_folder().string() + "/";
    e->update_url = base();
    EXPECT_TRUE(e->InetDownload.Init());
    return e;
  }

  // The listed download entries of the whole published platform list.
  FileList listed(bool compressed) const {
    FileList out;
    for (const auto& f : fixture_.platform_files) {
      out.push_back({f.name + (compressed ? ".gz" : ""), testkit::md5_hex_of(f.bytes),
                     static_cast<std::int32_t>(f.bytes.size()), true});
    }
    return out;
  }

  std::size_t count(unsigned message) const {
    return static_cast<std::size_t>(std::count(seen_.messages.begin(), seen_.messages.end(), message));
  }

  testkit::TempDir work_;
  testkit::UpdateFixture fixture_;
  std::unique_ptr<testkit::ServicesDouble> double_;
  UpdateEngineSettings settings_;
  Seen seen_;
};

TEST_F(EngineDownload, VersionConfiguration) {
  const std::string origin = "m/xclient_unpack/Vorn.net/Config/UpdateCfg.xml";
  struct Case {
    const char* name;
    const char* local_inner;
    json faults;
    int max_chain;
    unsigned message;
    const char* step_version;
    const char* server_inner;  // read back from the target; "" when none
  };
  const json origin_404 = json::array({{{"path", origin}, {"do", "raw"}, {"status", 404}}});
  const std::vector<Case> cases = {
      {"origin hit", "7", json::array(), 1000, WM_DOWNLOAD_VERSION_OK, "7", "9"},
      {"chain 7 to 9, 404 on 10", "7", origin_404, 1000, WM_DOWNLOAD_VERSION_OK, "9", "9"},
      {"chain from 8", "8", origin_404, 1000, WM_DOWNLOAD_VERSION_OK, "9", "9"},
      {"nothing arrives", "5", origin_404, 1000, WM_DOWNLOAD_VERSION_ERROR, "5", ""},
      {"inner 0 starts with the plain name", "0",
       json::array({{{"path", origin}, {"do", "raw"}, {"status", 404}, {"times", 2}}}), 1000, WM_DOWNLOAD_VERSION_OK,
       "0", "9"},
      {"a server that never stops answering", "7", origin_404, 2, WM_DOWNLOAD_VERSION_OK, "8", "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_->set_scenario(scenario(c.faults));
    fs::remove_all(temp_folder());
    fs::create_directories(temp_folder());
    seen_ = {};
    settings_.max_config_chain = c.max_chain;
    auto e = engine();
    e->local_inner_version = c.local_inner;
    e->DownloadVersionConfig();
    EXPECT_EQ(seen_.messages, std::vector<unsigned>{c.message});
    EXPECT_EQ(e->config_step_version, c.step_version);
    bool parse_failed = false;
    e->CompareVersions(parse_failed);
    EXPECT_EQ(e->server_inner_version, c.server_inner);
  }
}

TEST_F(EngineDownload, VersionConfigurationInTheDomainForm) {
  // The first base is down: the origin's second try and the chain's second
  // base use the working one.
  auto e = engine();
  e->domain_form = true;
  e->telecom_urls = {base("gone"), base(), base("gone")};
  e->local_inner_version = "7";
  e->DownloadVersionConfig();
  EXPECT_EQ(seen_.messages, std::vector<unsigned>{WM_DOWNLOAD_VERSION_OK});
  double_->set_scenario(scenario(json::array(
      {{{"path", "m/xclient_unpack/Vorn.net/Config/UpdateCfg.xml"}, {"do", "raw"}, {"status", 404}}})));
  seen_ = {};
  e->DownloadVersionConfig();
  EXPECT_EQ(seen_.messages, std::vector<unsigned>{WM_DOWNLOAD_VERSION_OK});
  EXPECT_EQ(e->config_step_version, "9");
}

TEST_F(EngineDownload, ListsWithTheirVersionSuffix) {
  auto e = engine();
  e->server_inner_version = "9";  // PlatformFileList_9.xml
  e->DownloadPlatformFileList();
  EXPECT_EQ(seen_.messages, std::vector<unsigned>{WM_PLATFORM_LIST_DOWNLOAD_OK});
  FileList platform;
  ASSERT_TRUE(ParseFileListInOrder(e->temp_folder + "PlatformFileList.xml", platform));
  EXPECT_EQ(platform.size(), 3u);

  e->server_inner_version = "37";  // not published
  seen_ = {};
  e->DownloadPlatformFileList();
  EXPECT_EQ(seen_.messages, std::vector<unsigned>{WM_PLATFORM_LIST_DOWNLOAD_ERROR});

  // Domain form: two bases down, the third answers.
  e->domain_form = true;
  e->server_inner_version = "9";
  e->telecom_urls = {base("gone"), base("gone"), base()};
  seen_ = {};
  e->DownloadPlatformFileList();
  EXPECT_EQ(seen_.messages, std::vector<unsigned>{WM_PLATFORM_LIST_DOWNLOAD_OK});

  e->config_step_version = "0";
  seen_ = {};
  e->DownloadLauncherFileList();
  EXPECT_EQ(seen_.messages, std::vector<unsigned>{WM_LAUNCHER_LIST_DOWNLOAD_OK});
  EXPECT_TRUE(fs::exists(temp_folder() / "LauncherFileList.xml"));
}

TEST_F(EngineDownload, FilesArriveCheckedAndRenamed) {
  fixture_.compress = true;
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  // The first copy of a.dll arrives corrupt: it is fetched again.
  double_->set_scenario(scenario(json::array({{{"path", "m/xclient_unpack/Vorn.net/bin/" +
                                                             testkit::md5_hex_of(fixture_.platform_files[0].bytes)},
                                               {"do", "corrupt"},
                                               {"at", 100},
                                               {"times", 1}}})));
  auto e = engine();
  e->compressed = true;
  e->listed_download_entries = listed(true);
  e->DownloadUpdateFiles();
  ASSERT_FALSE(seen_.messages.empty());
  EXPECT_EQ(seen_.messages.back(), WM_FILELIST_DOWNLOAD_OK);
  EXPECT_EQ(count(WM_FILE_MD5_FAILED), 1u);
  // a.dll's failed check put it on the next pass too.
  EXPECT_EQ(count(WM_FILE_DOWNLOAD_END), 4u);
  EXPECT_FALSE(e->downloading);
  // Compressed content under the plain name, unpacking to the published bytes.
  for (const auto& f : fixture_.platform_files) {
    std::string rel = f.name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(slurp(temp_folder() / rel), testkit::compress_update_bytes(f.bytes)) << rel;
    EXPECT_FALSE(fs::exists(temp_folder() / (rel + ".gz"))) << rel;
  }
  ASSERT_EQ(seen_.records.size(), seen_.messages.size() - 1);
  EXPECT_STREQ(seen_.records.front().file_name, "Vorn.net\\bin\\a.dll.gz");
  EXPECT_EQ(seen_.records.back().size, 70000);
}

TEST_F(EngineDownload, EmptyAndPlainFiles) {
  auto e = engine();
  e->listed_download_entries = listed(false);
  e->DownloadUpdateFiles();
  EXPECT_EQ(seen_.messages.back(), WM_FILELIST_DOWNLOAD_OK);
  EXPECT_EQ(count(WM_FILE_MD5_FAILED), 0u);
  EXPECT_EQ(fs::file_size(temp_folder() / "Vorn.net" / "empty.dat"), 0u);
  const auto md5sum = testing::run({"md5sum", (temp_folder() / "Vorn.net" / "bin" / "a.dll").string()});
  EXPECT_EQ(md5sum.out.substr(0, 32), testkit::md5_hex_of(fixture_.platform_files[0].bytes));

  // A second run finds every file in place.
  seen_ = {};
  e->DownloadUpdateFiles();
  EXPECT_EQ(count(WM_FILE_DOWNLOAD_END), 3u);
  EXPECT_EQ(std::count_if(seen_.records.begin(), seen_.records.end(),
                          [](const FileDownloadRecord& r) { return r.already_valid == 1 && r.speed == 1; }),
            3);
  EXPECT_EQ(count(WM_FILE_MD5_OK), 0u);  // nothing fetched
  EXPECT_EQ(seen_.messages.back(), WM_FILELIST_DOWNLOAD_OK);
}

TEST_F(EngineDownload, ProgressReachesTheCallbacks) {
  auto e = engine();
  std::vector<float> single, total;
  e->m_SingleProgressFunc = [&](float f) { single.push_back(f); };
  e->m_TotalProgressFunc = [&](float f) { total.push_back(f); };
  e->listed_download_entries = listed(false);
  e->total_bytes = 70000 + 9;
  e->DownloadUpdateFiles();
  EXPECT_EQ(seen_.messages.back(), WM_FILELIST_DOWNLOAD_OK);
  // Blocks of the 70,000-byte file between the start and end marks.
  ASSERT_GT(single.size(), 4u);
  EXPECT_TRUE(std::count_if(single.begin(), single.end(), [](float f) { return f > 0 && f < 1; }) > 0);
  EXPECT_FLOAT_EQ(single.back(), 1.0f);
  ASSERT_FALSE(total.empty());
  EXPECT_TRUE(std::is_sorted(total.begin(), total.end()));
  EXPECT_LE(total.back(), 1.0f);
}

// A server that takes connections and never answers: every fetch of a file
// ends by a bound. Single-server form: the file is asked for in one pass
// only (three fetches, not twelve), and the step ends with error 3008 at
// once. Domain form: the silent base is asked for the first file only; the
// next files go to the next base at once, and the update goes on.
TEST_F(EngineDownload, ASilentServerIsAskedOnceForEachFileOrBase) {
  settings_.system.header_timeout = std::chrono::milliseconds(700);
  settings_.system.connect_timeout = std::chrono::milliseconds(700);
  {
    SCOPED_TRACE("single server");
    testkit::BlackHole hole;
    const std::string silent = "http://127.0.0.1:" + std::to_string(hole.port()) + "/m";
    seen_ = {};
    auto e = engine();
    e->update_url = silent;
    e->listed_download_entries = {listed(false)[1]};
    e->DownloadUpdateFiles();
    ASSERT_FALSE(seen_.messages.empty());
    EXPECT_EQ(seen_.messages.back(), WM_FILES_DOWNLOAD_FAILED);
    EXPECT_EQ(hole.connections(), 3);
    EXPECT_EQ(count(WM_FILE_DOWNLOAD_START), 1u) << "no further pass";
  }
  {
    SCOPED_TRACE("domain form");
    fs::remove_all(temp_folder());
    fs::create_directories(temp_folder());
    seen_ = {};
    testkit::BlackHole hole;
    const std::string silent = "http://127.0.0.1:" + std::to_string(hole.port()) + "/m";
    auto e = engine();
    e->domain_form = true;
    e->telecom_urls = {silent, base(), base()};
    e->listed_download_entries = {listed(false)[0], listed(false)[1]};
    e->DownloadUpdateFiles();
    ASSERT_FALSE(seen_.messages.empty());
    EXPECT_EQ(seen_.messages.back(), WM_FILELIST_DOWNLOAD_OK);
    EXPECT_EQ(hole.connections(), 3) << "the second file skips the silent base";
  }
}

TEST_F(EngineDownload, FilesThatNeverArrive) {
  const std::string a_md5 = testkit::md5_hex_of(fixture_.platform_files[0].bytes);
  const json corrupt_always = json::array(
      {{{"path", "m/xclient_unpack/Vorn.net/bin/" + a_md5}, {"do", "corrupt"}},
       {{"path", "m/xclient_unpack/Vorn.net/bin/a.dll"}, {"do", "corrupt"}}});
  struct Case {
    const char* name;
    bool domain_form;
    json faults;
    FileList entries;
    unsigned last;
    std::size_t boxes;
  };
  const FileList all = listed(false);
  const std::vector<Case> cases = {
      {"never matching, single server", false, corrupt_always, all, WM_FILES_DOWNLOAD_FAILED, 1},
      {"never matching, domain form", true, corrupt_always, all, WM_RUN_WITHOUT_UPDATE, 0},
      {"not on the server", false, json::array(), {{"Vorn.net\\gone.dll", "00", 3, true}}, WM_FILES_DOWNLOAD_FAILED, 1},
      {"climbing name", false, json::array(), {{"..\\..\\outside.dll", "00", 3, true}}, WM_FILES_DOWNLOAD_FAILED, 1},
      {"absolute name", false, json::array(), {{"/tmp/outside.dll", "00", 3, true}}, WM_FILES_DOWNLOAD_FAILED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_->set_scenario(scenario(c.faults));
    fs::remove_all(temp_folder());
    fs::create_directories(temp_folder());
    seen_ = {};
    auto e = engine();
    e->domain_form = c.domain_form;
    e->telecom_urls = {base(), base(), base()};
    e->listed_download_entries = c.entries;
    e->DownloadUpdateFiles();
    ASSERT_FALSE(seen_.messages.empty());
    EXPECT_EQ(seen_.messages.back(), c.last);
    EXPECT_EQ(count(WM_FILELIST_DOWNLOAD_OK), 0u);
    EXPECT_EQ(seen_.boxes.size(), c.boxes);
    if (c.boxes != 0) {
      EXPECT_EQ(seen_.boxes.front(), _tstringA("平台升级出现错误，错误码：3008！").ToUtf8());
    }
    EXPECT_TRUE(e->downloading);
    EXPECT_FALSE(fs::exists(work_.path() / "outside.dll"));
    EXPECT_FALSE(fs::exists(temp_folder() / "Vorn.net" / "bin" / "a.dll")) << "a bad copy stays behind";
  }
}

TEST_F(EngineDownload, StopEndsBeforeTheNextFile) {
  UpdateEngine* raw = nullptr;
  auto e = engine([&](unsigned message) {
    if (message == WM_FILE_DOWNLOAD_END) raw->stopped = true;
  });
  raw = e.get();
  e->post = [this](unsigned message) { seen_.messages.push_back(message + 100000); };
  e->listed_download_entries = listed(false);
  e->DownloadUpdateFiles();
  EXPECT_EQ(count(WM_FILE_DOWNLOAD_START), 1u);
  EXPECT_EQ(seen_.messages.back(), WM_ENGINE_STOPPED + 100000u);
  EXPECT_FALSE(e->downloading);
}

TEST(EngineNames, ServerNamesStayInsideTheirFolder) {
  struct Case {
    const char* name;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"a.dll", true},        {"Vorn.net\\bin\\a.dll", true}, {"z\\..\\w.dll", true},   {"..\\x.dll", false},
      {"a\\..\\..\\x", false}, {"/etc/passwd", false},        {"\\x.dll", false},       {"C:\\x.dll", false},
      {"", false},            {"a\\..", false},              {".\\a/./b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NameStaysInside(c.name), c.inside) << c.name;
}

TEST(EngineNames, FtpPasswordsAreMaskedInTheLog) {
  EXPECT_EQ(MaskUrlPassword("ftp://user:secret@host:21/a/b.dll"), "ftp://user:***@host:21/a/b.dll");
  EXPECT_EQ(MaskUrlPassword("ftp://host:21/a@b.dll"), "ftp://host:21/a@b.dll");
  EXPECT_EQ(MaskUrlPassword("ftp://user@host/x"), "ftp://user@host/x");
  EXPECT_EQ(MaskUrlPassword("http://u:p@host/x"), "http://u:p@host/x");
}

}  // namespace
}  // namespace vornw::launcher

namespace vornw::launcher {
namespace {

TEST(EngineFtpDownload, UpdateFilesFromAnFtpMirror) {
  testing::ServedTree tree;
  const std::string a = pattern_bytes(120000, 7);
  tree.add("xclient_unpack/Vorn.net/a.dll", a);
  tree.add("xclient_unpack/Vorn.net/b.txt", "only by name");
  testing::Vsftpd server(tree);
  testing::TempDir local;
  std::vector<unsigned> messages;
  UpdateEngineSettings settings;
  settings.ftp.connect_timeout = std::chrono::milliseconds(2000);
  settings.ftp.reply_timeout = std::chrono::milliseconds(2000);
  settings.ftp.data_timeout = std::chrono::milliseconds(2000);
  UpdateEngine engine(
      [&](unsigned message, std::uintptr_t, std::intptr_t lparam) {
        if (message == WM_COPYDATA) message = static_cast<unsigned>(reinterpret_cast<const CopyDataStruct*>(lparam)->dw_data);
        messages.push_back(message);
        return std::intptr_t{0};
      },
      [](int) { return true; }, settings);
  engine.temp_folder = local.folder();
  engine.update_url = "ftp://127.0.0.1:" + std::to_string(server.port());
  engine.listed_download_entries = {{"Vorn.net\\a.dll", testkit::md5_hex_of(a), 120000, true},
                                    {"Vorn.net\\b.txt", testkit::md5_hex_of("only by name"), 12, true}};
  engine.DownloadUpdateFiles();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), WM_FILELIST_DOWNLOAD_OK);
  EXPECT_TRUE(slurp(local.path() / "Vorn.net" / "a.dll") == a);
  // The mirror has b.txt under its name only.
  EXPECT_EQ(slurp(local.path() / "Vorn.net" / "b.txt"), "only by name");
}

}  // namespace
}  // namespace vornw::launcher
