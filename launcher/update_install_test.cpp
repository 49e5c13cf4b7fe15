// Installing downloaded files into the program folder, and the clean-up of
// the temporary update folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "testkit/support/launcher/test_support.h"
#include "launcher/update_engine.h"
#include "platform/message_box.h"
#include "testkit/services/update_fixture.h"

namespace vornw::launcher {
namespace {

using testing::pattern_bytes;
using testing::put;
using testing::slurp;
using testing::TempDir;
namespace fs = std::filesystem;

// A program folder with Patch/Temp/, Config/ holding the old lists, and an
// engine whose messages are recorded.
class EngineInstall : public ::testing::Test {
 protected:
  // Every test starts from "old list" and "old cfg" in Config/ and "new cfg" in the temporary
  // folder, so one look at a text tells whether the install reached the configuration. The engine
  // is only built here, and no step runs until a test calls it.
  void SetUp() override {
    fs::create_directories(temp());
    fs::create_directories(program() / "Config");
    put(program() / "Config" / "PlatformFileList.xml", "old list");
    put(program() / "Config" / "UpdateCfg.xml", "old cfg");
    put(temp() / "UpdateCfg.xml", "new cfg");
    UpdateEngineSettings settings;
    // A write that fails is retried after this delay, and _kCleanTempFile sleeps for clean_delay
    // before it sends its message, so both are kept short.
    settings.install_retry_delay = std::chrono::milliseconds(10);
    settings.clean_delay = std::chrono::milliseconds(0);
    engine_ = std::make_unique<UpdateEngine>(
        [this](unsigned message, std::uintptr_t, std::intptr_t) {
          messages_.push_back(message);
          return std::intptr_t{0};
        },
        [](int) { return true; }, settings);
    // The engine appends names straight to temp_folder, so the closing slash is needed. Its
    // targets go through "..\\..\\", which leads from Patch/Temp back to program().
    engine_->temp_folder = temp().string() + "/";
    // Posted messages are kept apart from sent ones: WM_ENGINE_STOPPED arrives here, the results
    // of the steps in messages_.
    engine_->post = [this](unsigned message) { posted_.push_back(message); };
    // The presenter takes the place of a real box, so the text can be checked and nothing waits
    // for a click.
    platform::set_message_box_presenter(
        [this](std::string_view, std::string_view text, platform::MessageBoxKind) { boxes_.emplace_back(text); });
  }
  // The presenter holds a pointer to this fixture and is set outside the engine, so it has to be
  // taken back before the fixture is destroyed.
  void TearDown() override { platform::set_message_box_presenter(nullptr); }

  fs::path program() const { return dir_.path(); }
  fs::path temp() const { return dir_.path() / "Patch" / "Temp"; }

  // Puts a downloaded file in Patch/Temp (compressed content when the listed
  // name holds ".gz") and lists it.
  void download(const std::string& listed, const std::string& plain, std::string stored = {}) {
    std::string rel = StripFileNameMark(listed);
    const auto gz = rel.find(".gz");
    // The name is cut at its first ".gz", wherever that stands: "f.dll.gz" is stored as "f.dll"
    // and "a.gz.dat" as "a", the names under which the install looks for them.
    if (gz != std::string::npos) rel = rel.substr(0, gz);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // An empty stored text asks for the right content, packed or plain as the name demands. A test
    // that wants damaged bytes passes them exactly as they should lie on disk.
    if (stored.empty()) stored = gz != std::string::npos ? testkit::compress_update_bytes(plain) : plain;
    fs::create_directories((temp() / rel).parent_path());
    put(temp() / rel, stored);
    // Digest and size are those of the plain content even when other bytes were stored, so a
    // damaged download disagrees with its own list entry.
    list_ += "<File FileName=\"" + listed + "\" MD5=\"" + testkit::md5_hex_of(plain) + "\" Size=\"" +
             std::to_string(plain.size()) + "\"/>";
  }
  // The install reads this file and not list_, so it has to be written after the last download()
  // and before InstallPlatformUpdate.
  void write_list() { put(temp() / "TmpDownloadList.xml", "<Root>" + list_ + "</Root>"); }

  TempDir dir_;
  std::unique_ptr<UpdateEngine> engine_;
  std::string list_;
  std::vector<unsigned> messages_, posted_;
  std::vector<std::string> boxes_;
};

// The names cover the ways a target is formed. "Vorn.net\\" is dropped in any letter case, so
// "VORN.NET\\y.txt" becomes "y.txt"; "z\\w.txt" keeps its folder; "#m.txt" loses its mark;
// "a.gz.dat" counts as packed and lands as "a".
TEST_F(EngineInstall, FilesLandInTheProgramFolder) {
  const std::string x = pattern_bytes(50000, 3);
  download("Vorn.net\\Bin\\x.dll.gz", x);
  download("VORN.NET\\y.txt", "y");
  download("z\\w.txt", "w");
  download("#m.txt", "marked");
  download("a.gz.dat", "a plain");
  download("empty.txt", "");
  put(program() / "y.txt", "old y");
  // The old file may only be read by its owner, so the install has to get past a read-only target,
  // and the check of owner_write below shows that the new file did not inherit that mode.
  fs::permissions(program() / "y.txt", fs::perms::owner_read);
  write_list();
  engine_->InstallPlatformUpdate();
  EXPECT_EQ(messages_, std::vector<unsigned>{WM_INSTALL_COMPLETE});
  EXPECT_FALSE(engine_->installing);
  EXPECT_EQ(slurp(program() / "Bin" / "x.dll"), x);
  EXPECT_EQ(slurp(program() / "y.txt"), "y");
  EXPECT_TRUE((fs::status(program() / "y.txt").permissions() & fs::perms::owner_write) != fs::perms::none);
  EXPECT_EQ(slurp(program() / "z" / "w.txt"), "w");
  EXPECT_EQ(slurp(program() / "m.txt"), "marked");
  EXPECT_EQ(slurp(program() / "a"), "a plain");
  EXPECT_TRUE(fs::exists(program() / "empty.txt"));
  // The md5sum program works out the digest independently of the engine. Its output starts with
  // the 32 hex digits, followed by the file name.
  const auto md5sum = testing::run({"md5sum", (program() / "Bin" / "x.dll").string()});
  EXPECT_EQ(md5sum.out.substr(0, 32), testkit::md5_hex_of(x));
  EXPECT_EQ(slurp(program() / "Config" / "UpdateCfg.xml"), "new cfg");
  FileList recorded;
  ASSERT_TRUE(ParseFileListInOrder((program() / "Config" / "PlatformFileList.xml").string(), recorded));
  // All six entries are recorded, the empty file among them. The engine began without an installed
  // list because initNet was not called, so nothing else can be counted.
  EXPECT_EQ(recorded.size(), 6u);
}

TEST_F(EngineInstall, BadFilesNeverInstall) {
  struct Case {
    const char* name;
    std::string listed;
    std::string stored;  // empty: the right content
    bool missing;
  };
  const std::string plain = pattern_bytes(20000, 9);
  const std::string packed = testkit::compress_update_bytes(plain);
  std::string corrupt = packed;
  // An exclusive or with 0x55 changes four bits, so the byte differs whatever it was. The length
  // stays the same, which leaves the damage to be found by unpacking or by the digest.
  corrupt[2000] = static_cast<char>(corrupt[2000] ^ 0x55);
  std::string wrong_plain = plain;
  wrong_plain[5] = 'X';
  // One thing is wrong in each case. The climbing name comes with the right content, so nothing
  // but its name can stop it.
  const std::vector<Case> cases = {
      {"compressed download missing", "f.dll.gz", "", true},
      {"compressed and cut", "f.dll.gz", packed.substr(0, packed.size() / 2), false},
      {"compressed and corrupt", "f.dll.gz", corrupt, false},
      {"shorter than its header", "f.dll.gz", "ab", false},
      {"plain, wrong MD5", "f.dll", wrong_plain, false},
      {"climbing name", "..\\f.dll", "", false},
  };
  // One engine and one folder serve all the cases, so the messages, the list and the old f.dll are
  // set afresh each time; otherwise an earlier entry would be listed again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    list_.clear();
    put(program() / "f.dll", "old f");
    download(c.listed, plain, c.stored);
    // The entry stays in the list while its file goes, as if the download had never arrived.
    if (c.missing) fs::remove(temp() / "f.dll");
    // Downloaded as Patch/f.dll; it would install as the folder above the program folder's f.dll.
    write_list();
    engine_->InstallPlatformUpdate();
    EXPECT_EQ(messages_, std::vector<unsigned>{WM_INSTALL_VRN_ERROR});
    EXPECT_EQ(slurp(program() / "f.dll"), "old f");
    // InstallPlatformUpdate returns as soon as InstallUnzipFile reports a failure, before either
    // file in Config/ is touched. The old inner version therefore stays recorded.
    EXPECT_EQ(slurp(program() / "Config" / "PlatformFileList.xml"), "old list");
    EXPECT_EQ(slurp(program() / "Config" / "UpdateCfg.xml"), "old cfg");
  }
  EXPECT_FALSE(fs::exists(program() / ".." / "f.dll"));
}

// Linux refuses to open the file of a running program for writing (ETXTBSY), so the install has to
// give the name to a new file while the running process keeps the old one.
TEST_F(EngineInstall, RunningProgramIsReplacedAndKeepsRunning) {
  fs::copy_file("/bin/sleep", program() / "tool");
  const pid_t child = fork();
  if (child == 0) {
    execl((program() / "tool").c_str(), "tool", "30", static_cast<char*>(nullptr));
    // If execl fails, the child must not fall through into the rest of the test, and _exit also
    // skips the exit handlers it inherited.
    _exit(127);
  }
  const std::string new_program = slurp("/bin/true");
  download("Vorn.net\\tool", new_program);
  // The list carries no file mode. InstalledFileMode gets only the bytes, so a program and a "#!"
  // script have to be recognised by their content; running both below proves that they were made
  // executable.
  download("script.sh", "#!/bin/sh\nexit 0\n");
  write_list();
  engine_->InstallPlatformUpdate();
  EXPECT_EQ(messages_, std::vector<unsigned>{WM_INSTALL_COMPLETE});
  EXPECT_EQ(::kill(child, 0), 0) << "the running copy ended";
  EXPECT_EQ(slurp(program() / "tool"), new_program);
  EXPECT_EQ(testing::run({(program() / "tool").string()}).exit_code, 0);
  EXPECT_EQ(testing::run({(program() / "script.sh").string()}).exit_code, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(EngineInstall, MissingConfigurationGivesError1050) {
  download("a.txt", "a");
  write_list();
  // The file is removed after the list is written, so a.txt installs normally and the failure
  // comes only at the very last step.
  fs::remove(temp() / "UpdateCfg.xml");
  engine_->InstallPlatformUpdate();
  EXPECT_EQ(messages_, std::vector<unsigned>{WM_INSTALL_VRN_ERROR});
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], _tstringA("版本文件安装失败，错误码：1050！").ToUtf8());
  // UpdateCfg.xml is the last file to be put in place. PlatformFileList.xml has already been
  // replaced by then, but the installed version still reads as the old one.
  EXPECT_EQ(slurp(program() / "Config" / "UpdateCfg.xml"), "old cfg");
}

// The stop flag is looked at after an entry has been handled, not before. With the flag set from
// the start, a.txt is still installed whole and b.txt is not begun.
TEST_F(EngineInstall, StopAfterTheCurrentFile) {
  download("a.txt", "a");
  download("b.txt", "b");
  write_list();
  engine_->stopped = true;
  engine_->InstallPlatformUpdate();
  EXPECT_EQ(posted_, std::vector<unsigned>{WM_ENGINE_STOPPED});
  // InstallUnzipFile returns false for a stop as it does for a failure, so the caller sends the
  // error message in addition to the posted WM_ENGINE_STOPPED.
  EXPECT_EQ(messages_, std::vector<unsigned>{WM_INSTALL_VRN_ERROR});
  EXPECT_TRUE(fs::exists(program() / "a.txt"));
  EXPECT_FALSE(fs::exists(program() / "b.txt"));
  EXPECT_FALSE(engine_->installing);
}

TEST_F(EngineInstall, CleanUpRemovesLinksWithoutFollowingThem) {
  TempDir outside;
  put(outside.path() / "keep.txt", "keep");
  // Both kinds of link lead out of the temporary folder. A clean-up that walked through them would
  // delete keep.txt, which is not its own.
  fs::create_directory_symlink(outside.path(), temp() / "link");
  fs::create_symlink(outside.path() / "keep.txt", temp() / "file-link");
  fs::create_directories(temp() / "sub");
  put(temp() / "sub" / "a.dll", "a");
  put(temp() / "run.log", "log");
  engine_->_kCleanTempFile();
  EXPECT_EQ(messages_, std::vector<unsigned>{WM_UPDATE_FINISHED});
  EXPECT_EQ(slurp(outside.path() / "keep.txt"), "keep");
  // symlink_status asks about the link itself, where a plain exists() would follow it and answer
  // for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp() / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp() / "file-link")));
  EXPECT_FALSE(fs::exists(temp() / "sub"));
  EXPECT_TRUE(fs::exists(temp() / "run.log"));
}

TEST_F(EngineInstall, KilledAtAnyPointLeavesOldOrNewFiles) {
  constexpr int kFiles = 6;
  std::vector<std::string> fresh;
  for (int i = 0; i < kFiles; ++i) {
    fresh.push_back(pattern_bytes(300000, 20 + i));
    download("Vorn.net\\f" + std::to_string(i) + ".dll.gz", fresh.back());
  }
  write_list();
  // A finished round leaves new files behind, so the old ones are put back first; without that, a
  // later round could not tell a replaced file from one left over.
  const auto reset = [&] {
    for (int i = 0; i < kFiles; ++i) put(program() / ("f" + std::to_string(i) + ".dll"), "old " + std::to_string(i));
    put(program() / "Config" / "PlatformFileList.xml", "old list");
    put(program() / "Config" / "UpdateCfg.xml", "old cfg");
  };
  unsigned seed = 12345;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    reset();
    const pid_t child = fork();
    if (child == 0) {
      engine_->InstallPlatformUpdate();
      // The child shares the folder with the parent, so it leaves without running the fixture's
      // destructors or the rest of the test.
      _exit(0);
    }
    // The seed is fixed, so each run uses the same twelve delays, all below 40 ms. The first step
    // gives 3554416254; shifted by 8 that is 13884438, and modulo 40000 it is a delay of 4438
    // microseconds.
    seed = seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::microseconds((seed >> 8) % 40000));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it has ended and writes nothing more before its files
    // are read.
    int status = 0;
    ::waitpid(child, &status, 0);
    int replaced = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string got = slurp(program() / ("f" + std::to_string(i) + ".dll"));
      const bool is_new = got == fresh[i];
      EXPECT_TRUE(is_new || got == "old " + std::to_string(i)) << "f" << i << " is torn: " << got.size() << " bytes";
      replaced += is_new ? 1 : 0;
    }
    // Config/ keeps the old lists until every file is in place.
    if (slurp(program() / "Config" / "UpdateCfg.xml") != "old cfg") {
      // Config/ is written only after InstallUnzipFile has returned true for the whole list. A new
      // configuration beside an old f5.dll would claim a version that is not fully there.
      EXPECT_EQ(replaced, kFiles);
    }
    if (slurp(program() / "Config" / "PlatformFileList.xml") != "old list") {
      EXPECT_EQ(replaced, kFiles);
    }
    // The next run installs again.
    messages_.clear();
    // The parent's engine was not changed by the child, which worked on its own copy, so this run
    // meets only what the killed one left on disk.
    engine_->InstallPlatformUpdate();
    EXPECT_EQ(messages_, std::vector<unsigned>{WM_INSTALL_COMPLETE});
    // The contents are compared inside EXPECT_TRUE, so a failure does not print 300000 binary
    // bytes.
    for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(slurp(program() / ("f" + std::to_string(i) + ".dll")) == fresh[i]);
    EXPECT_EQ(slurp(program() / "Config" / "UpdateCfg.xml"), "new cfg");
  }
}

}  // namespace
}  // namespace vornw::launcher
