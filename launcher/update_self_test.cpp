// Engine set-up and the launcher's self-update against the update mirrors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/support/launcher/test_support.h"
#include "launcher/update_engine.h"
#include "testkit/services/harness.h"
#include "testkit/services/update_fixture.h"

namespace vornw::launcher {
namespace {

using nlohmann::json;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;

// Runs the launcher's self-update against a local HTTP double that serves a published update tree.
// The fixture writes the tree and an installed program folder, and each call of engine() gives a
// new engine, so what one engine leaves for the next passes through files on disk. All engines
// report into the same messages_, which a test clears before it looks at a new step.
class EngineSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine cuts these names at fixed places: without 3 characters "..\\Bin\\sub\\x.dll" is
    // the server path "Bin\\sub\\x.dll", and without 7 it is the installed name "sub\\x.dll".
    fixture_.launcher_files = {{"..\\Bin\\launcher.exe", "#!/bin/sh\necho new launcher\n"},
                               {"..\\Bin\\sub\\x.dll", "x content"},
                               {"..\\Bin\\bad.dll", "bad content"}};
    fixture_.launcher_server_form = true;
    testkit::publish_update_fixture(work_.path() / "tree", fixture_);
    // bad.dll is served with other bytes under both of its names.
    put(work_.path() / "tree" / "xclient_unpack" / "Bin" / "bad.dll.gz", testkit::compress_update_bytes("other"));
    // The download asks for the digest name first, so these bytes arrive without an error and are
    // turned down only when they are unpacked. Both puts have to follow publish_update_fixture,
    // whose files they replace.
    put(work_.path() / "tree" / "xclient_unpack" / "Bin" / testkit::md5_hex_of("bad content"),
        testkit::compress_update_bytes("other"));
    double_ = std::make_unique<testkit::ServicesDouble>(
        work_.path() / "double",
        json{{"update", {{"mirrors", {{"m", {{"root", (work_.path() / "tree").string()}}}}}, {"faults", json::array()}}}});
    fs::create_directories(root() / "Config");
    put(root() / "Config" / "PlatformFileList.xml", "<Root/>");
    // Both providers name the same mirror, so the choice between them makes no difference here.
    const std::string urls = "<Netcom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>" + double_->http_url("/update/m") +
                             "</UpdateInfoURL></Telecom>";
    put(root() / "Config" / "UpdateCfg.xml",
        "<Root><Version><ClientVersion>1</ClientVersion><InnerVersion>7</InnerVersion></Version><InternetUpdate>" +
            urls + "</InternetUpdate><RDTest>" + urls + "</RDTest></Root>");
  }

  fs::path root() const { return work_.path() / "program"; }

  std::unique_ptr<UpdateEngine> engine() {
    UpdateEngineSettings settings;
    settings.install_retry_delay = std::chrono::milliseconds(10);
    auto e = std::make_unique<UpdateEngine>(
        [this](unsigned message, std::uintptr_t, std::intptr_t) {
          messages_.push_back(message);
          return std::intptr_t{0};
        },
        [](int) { return true; }, settings);
    return e;
  }

  testkit::TempDir work_;
  testkit::UpdateFixture fixture_;
  std::unique_ptr<testkit::ServicesDouble> double_;
  std::vector<unsigned> messages_;
};

TEST_F(EngineSelfUpdate, SetUpReadsTheInstalledDocuments) {
  // The same folder is passed twice to initNet, so the new launcher and the other files land side
  // by side. The closing slash is needed because names are appended directly.
  const std::string folder = root().string() + "/";
  fs::create_directories(root() / "Patch" / "Temp" / "old");
  put(root() / "Patch" / "Temp" / "old" / "left.dll", "left");
  {
    auto e = engine();
    ASSERT_TRUE(e->initNet(false, false, {}, {}, {}, folder, folder));
    EXPECT_TRUE(e->initialized);
    EXPECT_EQ(e->local_inner_version, "7");
    EXPECT_EQ(e->telecom_urls.size(), 1u);
    // An ordinary start empties the temporary folder, so leftovers of an earlier update cannot be
    // taken for fresh downloads.
    EXPECT_FALSE(fs::exists(root() / "Patch" / "Temp" / "old"));
  }
  // Install-patch mode keeps what the temporary folder holds.
  fs::create_directories(root() / "Patch" / "Temp");
  put(root() / "Patch" / "Temp" / "keep.dll", "keep");
  {
    auto e = engine();
    ASSERT_TRUE(e->initNet(true, false, {}, {}, {}, folder, folder));
    EXPECT_TRUE(fs::exists(root() / "Patch" / "Temp" / "keep.dll"));
  }
  // Without RDTest the client counts as damaged.
  put(root() / "Config" / "UpdateCfg.xml",
      "<Root><Version><ClientVersion>1</ClientVersion></Version><InternetUpdate><Netcom><UpdateInfoURL>u"
      "</UpdateInfoURL></Netcom><Telecom><UpdateInfoURL>u</UpdateInfoURL></Telecom></InternetUpdate></Root>");
  // The engines above share messages_, so it is cleared to make sure that the one message expected
  // below comes from the refused set-up.
  messages_.clear();
  auto e = engine();
  EXPECT_FALSE(e->initNet(false, false, {}, {}, {}, folder, folder));
  EXPECT_EQ(messages_, std::vector<unsigned>{WM_ENGINE_INIT_FAILED});
}

TEST_F(EngineSelfUpdate, LauncherFilesInstallCheckedAndTheNextRunAsksNothing) {
  const std::string folder = root().string() + "/";
  auto e = engine();
  ASSERT_TRUE(e->initNet(false, false, {}, {}, {}, folder, folder));
  // The address is set by hand because ChooseUpdateServer, which would pick it and begin the
  // version check, is not called.
  e->update_url = double_->http_url("/update/m");
  e->DownloadLauncherFileList();
  e->CompareLauncherFileList();
  // No launcher list has been recorded yet, so all three served files count as pending.
  EXPECT_EQ(e->pending_launcher_files.size(), 3u);
  // A leftover of an earlier run, not executable, is no reason for the new
  // launcher not to start.
  put(root() / "launcher.exe.new", "leftover");
  fs::permissions(root() / "launcher.exe.new", fs::perms(0644));
  // The steps hand over through the engine: the comparison fills pending_launcher_files, the
  // download clears install on entries it could not fetch, and the install skips those. They have
  // to run in this order.
  e->DownloadLauncherFiles();
  e->InstallLauncherFiles();
  // bad.dll has failed by now, yet the restart is sent: a new launcher takes precedence over
  // missing files, and no failed pass is counted.
  EXPECT_EQ(messages_, (std::vector<unsigned>{WM_LAUNCHER_LIST_DOWNLOAD_OK, WM_LAUNCHER_LIST_COMPARED,
                                              WM_LAUNCHER_FILES_DOWNLOADED, WM_RESTART_LAUNCHER}));
  // The new launcher is written beside the running one, and it can start.
  EXPECT_FALSE(fs::exists(root() / "launcher.exe"));
  EXPECT_EQ(slurp(root() / "launcher.exe.new"), fixture_.launcher_files[0].bytes);
  // The leftover had mode 0644. It starts now because the install removes it first and writes the
  // new file with 0755.
  EXPECT_EQ(testing::run({(root() / "launcher.exe.new").string()}).out, "new launcher\n");
  EXPECT_EQ(slurp(root() / "sub" / "x.dll"), "x content");
  EXPECT_FALSE(fs::exists(root() / "bad.dll")) << "bytes of another digest were installed";

  // The next start reads the recorded list: only the bad file is pending.
  messages_.clear();
  auto next = engine();
  ASSERT_TRUE(next->initNet(false, false, {}, {}, {}, folder, folder));
  next->update_url = double_->http_url("/update/m");
  next->DownloadLauncherFileList();
  next->CompareLauncherFileList();
  // Only entries that still had install set were recorded, so the launcher and x.dll are settled
  // and bad.dll is asked for again.
  ASSERT_EQ(next->pending_launcher_files.size(), 1u);
  EXPECT_EQ(next->pending_launcher_files[0].FileName, "..\\Bin\\bad.dll");

  // A file that never arrives ends the self-update after three passes.
  std::vector<unsigned> ends;
  // The passes are counted inside the engine, so the same one is used throughout. Failures one and
  // two ask for the launcher list again; the third reaches max_launcher_passes and moves on to the
  // platform list.
  for (int pass = 0; pass < 3; ++pass) {
    messages_.clear();
    next->DownloadLauncherFileList();
    next->CompareLauncherFileList();
    next->DownloadLauncherFiles();
    next->InstallLauncherFiles();
    ends.push_back(messages_.back());
  }
  EXPECT_EQ(ends, (std::vector<unsigned>{WM_DOWNLOAD_LAUNCHER_LIST, WM_DOWNLOAD_LAUNCHER_LIST,
                                         WM_DOWNLOAD_PLATFORM_LIST}));
}

}  // namespace
}  // namespace vornw::launcher
