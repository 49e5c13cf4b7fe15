// A whole update, headless, against the update mirrors: the check and the
// download in one run, the install in the next, as the restarted launcher.
#include "launcher/headless_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit/support/launcher/test_support.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace vornw::launcher {
namespace {

using nlohmann::json;
using testing::pattern_bytes;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;

TEST(MessageWindow, SendsFromWorkersWaitAndPostsKeepOrder) {
  std::vector<unsigned> handled;
  std::thread::id handler_thread;
  CMessageWindow* self = nullptr;
  CMessageWindow window([&](unsigned m, std::uintptr_t w, std::intptr_t) -> std::intptr_t {
    handled.push_back(m);
    handler_thread = std::this_thread::get_id();
    if (m == 1) {
      // A send on the window's own thread runs nested, before the posts.
      EXPECT_EQ(self->SendMessage(2, 5), 50);
    }
    if (m == 9) self->Quit();
    return static_cast<std::intptr_t>(w * 10);
  });
  self = &window;
  std::intptr_t from_worker = 0;
  std::thread worker([&] {
    window.PostMessage(1);
    window.PostMessage(3);
    from_worker = window.SendMessage(4, 7);
    window.PostMessage(9);
  });
  window.Run();
  worker.join();
  EXPECT_EQ(handled, (std::vector<unsigned>{1, 2, 3, 4, 9}));
  EXPECT_EQ(from_worker, 70);
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_EQ(window.SendMessage(5, 6), 60) << "nested on the owner after Quit";
}

class HeadlessUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.platform_files = {{"Vorn.net\\bin\\a.dll", pattern_bytes(300000, 4)},
                               {"Vorn.net\\b.txt", "b content"},
                               {"c\\d.dat", pattern_bytes(9000, 5)}};
    fixture_.compress = true;
    fixture_.inner_version = 9;
    fixture_.cfg_chain = {7, 8, 9};
    testkit::publish_update_fixture(work_.path() / "tree", fixture_);
    double_ = std::make_unique<testkit::ServicesDouble>(
        work_.path() / "double",
        json{{"update",
              {{"mirrors", {{"m", {{"root", (work_.path() / "tree").string()}}}}},
               {"faults", json::array({{{"path", "m/xclient_unpack/Vorn.net/Config/UpdateCfg.xml"},
                                        {"do", "raw"},
                                        {"status", 404}}})}}}});
    const std::string urls = "<Netcom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Telecom>";
    fs::create_directories(program() / "Config");
    put(program() / "Config" / "PlatformFileList.xml", "<Root><File FileName=\"Vorn.net\\b.txt\" MD5=\"0\"/></Root>");
    put(program() / "Config" / "LauncherFileList.xml", "<Root/>");
    put(program() / "Config" / "UpdateCfg.xml",
        "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7</InnerVersion></Version><InternetUpdate>" +
            urls + "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
    put(program() / "b.txt", "old b");
    settings_.version_check_delay = std::chrono::milliseconds(0);
    settings_.clean_delay = std::chrono::milliseconds(0);
    settings_.install_retry_delay = std::chrono::milliseconds(10);
  }

  fs::path program() const { return work_.path() / "program"; }
  std::string folder() const { return program().string() + "/"; }

  testkit::TempDir work_;
  testkit::UpdateFixture fixture_;
  std::unique_ptr<testkit::ServicesDouble> double_;
  UpdateEngineSettings settings_;
};

// The messages of the trace in order, without repeats of the one before.
std::vector<unsigned> squeezed(const std::vector<unsigned>& trace) {
  std::vector<unsigned> out;
  for (unsigned m : trace) {
    if (out.empty() || out.back() != m) out.push_back(m);
  }
  return out;
}

TEST_F(HeadlessUpdate, CheckDownloadThenInstall) {
  {
    CHeadlessUpdate run(settings_);
    ASSERT_TRUE(run.engine().initNet(false, false, {}, {}, {}, folder(), folder()));
    const auto result = run.Run(WM_START_UPDATE_CHECK);
    EXPECT_EQ(result.last, WM_FILELIST_DOWNLOAD_OK);
    std::vector<unsigned> files;
    std::vector<unsigned> steps;
    for (unsigned m : result.trace) (m >= 4026 && m <= 4034 ? files : steps).push_back(m);
    EXPECT_EQ(steps, (std::vector<unsigned>{WM_START_UPDATE_CHECK, WM_DOWNLOAD_VERSION_INFO, WM_DOWNLOAD_VERSION_OK,
                                            WM_DOWNLOAD_LAUNCHER_LIST, WM_LAUNCHER_LIST_DOWNLOAD_OK,
                                            WM_LAUNCHER_LIST_COMPARED, WM_DOWNLOAD_PLATFORM_LIST,
                                            WM_PLATFORM_LIST_DOWNLOAD_OK, WM_COMPARE_PLATFORM_LIST, WM_PLATFORM_TOTALS,
                                            WM_DOWNLOAD_FILES}));
    const std::vector<unsigned> per_file = {WM_FILE_DOWNLOAD_START, WM_FILE_MD5_OK, WM_FILE_DOWNLOAD_END};
    std::vector<unsigned> expected_files;
    for (int i = 0; i < 3; ++i) expected_files.insert(expected_files.end(), per_file.begin(), per_file.end());
    expected_files.push_back(WM_FILELIST_DOWNLOAD_OK);
    EXPECT_EQ(files, expected_files);
    EXPECT_EQ(run.engine().config_step_version, "9");
    // Nothing is installed yet.
    EXPECT_EQ(slurp(program() / "b.txt"), "old b");
    EXPECT_FALSE(fs::exists(program() / "bin" / "a.dll"));
  }
  {
    CHeadlessUpdate run(settings_);
    ASSERT_TRUE(run.engine().initNet(true, false, {}, {}, {}, folder(), folder()));
    const auto result = run.Run(WM_INSTALL_PATCH);
    EXPECT_EQ(squeezed(result.trace), (std::vector<unsigned>{WM_INSTALL_PATCH, WM_INSTALL_COMPLETE, WM_CLEAN_TEMP_FILES,
                                                             WM_UPDATE_FINISHED, WM_RUN_WITHOUT_UPDATE}));
  }
  for (const auto& f : fixture_.platform_files) {
    std::string rel = f.name.rfind("Vorn.net\\", 0) == 0 ? f.name.substr(9) : f.name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const auto md5sum = testing::run({"md5sum", (program() / rel).string()});
    EXPECT_EQ(md5sum.out.substr(0, 32), testkit::md5_hex_of(f.bytes)) << rel;
  }
  FileList recorded;
  ASSERT_TRUE(ParseFileListInOrder((program() / "Config" / "PlatformFileList.xml").string(), recorded));
  EXPECT_EQ(recorded.size(), 3u);
  EXPECT_NE(slurp(program() / "Config" / "UpdateCfg.xml").find("<InnerVersion>9</InnerVersion>"), std::string::npos);
  EXPECT_FALSE(fs::exists(program() / "Patch" / "Temp" / "TmpDownloadList.xml"));
  EXPECT_TRUE(fs::is_empty(program() / "Patch" / "Temp"));
}

TEST_F(HeadlessUpdate, SelfUpdateRestartsOnceThenTheUpdateGoesOn) {
  fixture_.launcher_files = {{"..\\Bin\\launcher.exe", "#!/bin/sh\necho 2\n"}};
  fixture_.launcher_server_form = true;
  testkit::publish_update_fixture(work_.path() / "tree", fixture_);
  // The list is named after the configuration the chain ended on.
  const fs::path lists = work_.path() / "tree" / "xclient_unpack" / "Bin" / "LauncherCfg";
  fs::copy_file(lists / "LauncherFileList.xml", lists / "LauncherFileList_9.xml");
  {
    CHeadlessUpdate run(settings_);
    ASSERT_TRUE(run.engine().initNet(false, false, {}, {}, {}, folder(), folder()));
    const auto result = run.Run(WM_START_UPDATE_CHECK);
    EXPECT_EQ(result.last, WM_RESTART_LAUNCHER);
    EXPECT_EQ(testing::run({(program() / "launcher.exe.new").string()}).out, "2\n");
  }
  {
    // The new launcher's run finds its own files current.
    CHeadlessUpdate run(settings_);
    ASSERT_TRUE(run.engine().initNet(false, false, {}, {}, {}, folder(), folder()));
    const auto result = run.Run(WM_START_UPDATE_CHECK);
    EXPECT_EQ(result.last, WM_FILELIST_DOWNLOAD_OK);
    EXPECT_EQ(std::count(result.trace.begin(), result.trace.end(), WM_LAUNCHER_FILES_DOWNLOADED), 0);
  }
}

}  // namespace
}  // namespace vornw::launcher
