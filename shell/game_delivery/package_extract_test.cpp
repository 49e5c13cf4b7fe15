/*
 * Unpacks real packages into a folder of a test world and checks the files on disk, the task's
 * record, the events and the error texts. Ordinary packages come from the zip tool and are
 * compared with what unzip makes of them; unusual and malformed ones come from a Python script run
 * once for the suite. Most cases go through extract(), which unpacks and then places the markers,
 * so they see the finished folder. The last case checks the MD5 functions against md5sum.
 */
#include "shell/game_delivery/package_extract.h"
#include "shell/game_delivery/package_md5.h"
#include "shell/game_delivery/task_progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <thread>

#include <fmt/format.h>

#include "base/test_support.h"
#include "platform/code_page.h"
#include "testkit/support/game_delivery/delivery_test_support.h"
#include "shell/game_delivery/package_fixtures_for_testing.h"

using namespace vornw;
using namespace vornw::shell;
using vornw::testing::DeliveryWorld;
namespace fs = std::filesystem;

namespace {

class ExtractTest : public DeliveryWorld {
 protected:
  void SetUp() override {
    DeliveryWorld::SetUp();
    // Code page 936 is GBK; the fixture with a GBK name depends on it to give the Chinese file
    // name.
    platform::set_ansi_code_page_for_testing(936);
    id_ = add_task(DeliveryTaskStatus::Installing, 92);
    // Only named here and not created, so the unpacking has to make the folder itself.
    install_ = box_.root() / "game";
  }
  void TearDown() override {
    // The replaced value is global to the process and would carry over into the next test.
    set_free_space_for_testing(std::nullopt);
    DeliveryWorld::TearDown();
  }
  // Every fixture of the byte-level maker in testkit, made once for the suite.
  static void SetUpTestSuite() {
    fixtures_ = std::make_unique<vornw::testing::TempDir>("vornw-zipfx-");
    const auto made = vornw::testing::run({"python3", VORNW_ZIP_FIXTURES, "--all", fixtures_->path().string()});
    ASSERT_EQ(made.exit_code, 0);
  }
  // Removes the fixture folder when the suite ends instead of at the end of the process.
  static void TearDownTestSuite() { fixtures_.reset(); }
  fs::path fixture(const std::string& name) {
    const fs::path path = fixtures_->path() / (name + ".zip");
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing fixture is
    // reported by name and the test runs on.
    EXPECT_TRUE(fs::exists(path)) << name;
    return path;
  }
  static inline std::unique_ptr<vornw::testing::TempDir> fixtures_;
  // Unpacks and, as the pipeline does once the folder is recorded, puts the
  // client's marker files in place; the failure's kind is kept.
  Status extract(const fs::path& package, CancelFlag flag = new_cancel_flag()) {
    auto staged = extract_package(services_, *state_, id_, package, install_, flag);
    // staged lives until this function returns, so markers that were not placed are removed by the
    // time the caller looks at the folder.
    RunStatus done = staged ? staged->place() : RunStatus(std::unexpected(staged.error()));
    if (done) return {};
    last_kind_ = done.error().kind;
    return fail(done.error().text);
  }
  // The Status returned by extract() carries only the text. This is set by a failing call and left
  // alone by a successful one, so it means something only right after a failure.
  FailureKind last_kind_ = FailureKind::Retry;
  // Every file below a folder, links included, as relative paths.
  static std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    // Folders are listed as well. A root that does not exist gives the end iterator at once and so
    // an empty list.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
      names.push_back(fs::relative(it->path(), root).string());
    }
    // The file system returns names in no fixed order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string id_;
  fs::path install_;
};

TEST_F(ExtractTest, ZipMadePackageUnpacksAsUnzipDoes) {
  const fs::path src = box_.root() / "src";
  box_.write("src/Ardent.exe", "MZ game");
  box_.write("src/launcher.exe", "MZ updater");
  box_.write("src/Config/serverlist.ini", "[server]\nname=1\n");
  box_.write("src/data/big.bin", std::string(3 << 20, 'x') + "tail");
  box_.write("src/data/empty.bin", "");
  box_.write("src/tools/run.sh", "#!/bin/sh\necho run\n");
  fs::create_directories(src / "empty_dir");
  ::chmod((src / "tools/run.sh").c_str(), 0755);
  const fs::path package = box_.root() / "pkg.zip";
  // The second zip call updates data/empty.bin in the same package with -0, which stores without
  // compressing. -X leaves out extra file attributes.
  ASSERT_EQ(vornw::testing::run({"sh", "-c", "cd '" + src.string() + "' && zip -qr -X '" + package.string() +
                                                   "' . && zip -q -0 '" + package.string() + "' data/empty.bin"})
                .exit_code,
            0);
  ASSERT_TRUE(extract(package));
  const fs::path reference = box_.root() / "reference";
  ASSERT_EQ(vornw::testing::run({"unzip", "-q", package.string(), "-d", reference.string()}).exit_code, 0);
  // diff compares names and contents but not modes, so the execute bits are checked separately
  // with stat.
  EXPECT_EQ(vornw::testing::run({"diff", "-r", reference.string(), install_.string()}).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat((install_ / "tools/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((install_ / "Config/serverlist.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(listing(install_), listing(reference));  // no temporary file left behind

  const auto t = task(id_);
  EXPECT_EQ(t.progress_rate, 99.0);
  // Six files were written under src; folders, empty_dir among them, are not counted.
  EXPECT_EQ(t.verified_file_count, 6u);
  EXPECT_EQ(t.total_file_count, 6u);
  EXPECT_EQ(t.pipeline_stage, DeliveryPipelineStage::Install);
  ASSERT_FALSE(events().empty());
  // The first event is the report sent before any entry: 0 of 6.
  EXPECT_EQ(events().front().payload["verified_file_count"], 0);
  EXPECT_EQ(events().front().payload["total_file_count"], 6);
}

TEST_F(ExtractTest, PythonZipfilePackageKeepsOnlyExecuteBits) {
  ASSERT_TRUE(extract(fixture("zipfile-package")));
  const fs::path reference = box_.root() / "reference";
  ASSERT_EQ(vornw::testing::run({"unzip", "-q", fixture("zipfile-package").string(), "-d", reference.string()}).exit_code, 0);
  EXPECT_EQ(vornw::testing::run({"diff", "-r", reference.string(), install_.string()}).exit_code, 0);
  // The folder is not cleared first, so this package is unpacked over the files of the one before.
  ASSERT_TRUE(extract(fixture("exec-bits")));
  struct stat st {};
  ASSERT_EQ(::stat((install_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid and group/other write dropped
  ASSERT_EQ(::stat((install_ / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((install_ / "dos").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ExtractTest, ArchiveShapesThatAreRead) {
  struct Case {
    const char* fixture;
    const char* file;
    std::string content;
  };
  const Case cases[] = {
      {"comment", "a.txt", "hello"},
      {"local-lengths", "a.txt", "local extra differs"},
      {"zip64-saturated", "z.bin", [] {
         // The expected content is 100 copies of an 11-byte text, 1100 bytes in all.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "zip64 entry";
         return s;
       }()},
      {"normalised", "a/b/c", "c"},
      {"gbk-name", "中文.txt", "gbk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Two of the fixtures hold an a.txt, so a file left from one case could hide a failure in the
    // next.
    fs::remove_all(install_);
    ASSERT_TRUE(extract(fixture(c.fixture)));
    EXPECT_EQ(vornw::testing::slurp(install_ / c.file), c.content);
    if (std::string(c.fixture) == "normalised") {
      EXPECT_TRUE(fs::is_directory(install_ / "dir"));
    }
  }
  // The same bytes with the UTF-8 flag are not valid UTF-8: replacement characters.
  fs::remove_all(install_);
  ASSERT_TRUE(extract(fixture("gbk-name-utf8-flag")));
  EXPECT_FALSE(fs::exists(install_ / "中文.txt"));
  // One name shows that the file was still unpacked, only under another name.
  EXPECT_EQ(listing(install_).size(), 1u);
}

TEST_F(ExtractTest, RefusedArchivesWriteNothingOutsideTheFolder) {
  struct Case {
    const char* fixture;
    std::string error;
  };
  // Whole texts are compared, so the entry names, sizes and checksums in them are checked too. The
  // texts of method-12 and file-then-folder are composed in unpack_package's own entry loop, so
  // entries before the refused one may already be on disk.
  const Case cases[] = {
      {"tiny", "安装包不是有效 ZIP：文件过小。"},
      {"trailing-byte", "安装包不是有效 ZIP：未找到中央目录结束记录。"},
      {"zip64-no-locator", "ZIP64 定位记录缺失。"},
      {"zip64-bad-locator", "ZIP64 定位记录无效。"},
      {"zip64-bad-record", "ZIP64 中央目录结束记录无效。"},
      {"zip64-extra-short", "ZIP64 扩展字段缺少压缩大小。"},
      {"zip64-extra-overrun", "ZIP64 扩展字段长度异常。"},
      {"unsafe-dotdot", "ZIP 条目路径不安全：../x"},
      {"unsafe-inner", "ZIP 条目路径不安全：a/../../x"},
      {"unsafe-drive", "ZIP 条目路径不安全：C:x"},
      {"unsafe-root", "ZIP 条目路径不安全：/x"},
      {"unsafe-unc", "ZIP 条目路径不安全：\\\\server\\x"},
      {"unsafe-empty", "ZIP 条目路径不安全："},
      {"symlink", "ZIP 条目路径不安全：link"},
      {"cd-too-large", "读取 ZIP 中央目录失败: unexpected end of file"},
      {"method-12", "不支持的 ZIP 压缩方式 12：x.bz2"},
      {"bad-crc", fmt::format("ZIP 条目 CRC 校验失败 c.txt local={:08x}, expected=00001234",
                              ::crc32(0, reinterpret_cast<const Bytef*>("content"), 7))},
      {"short-stored", "ZIP 条目解压大小不匹配 s.bin local=5, expected=10"},
      // The bytes the entry really holds, not the declared size plus one.
      {"bomb-lying-size", "ZIP 条目解压大小不匹配 bomb.bin local=1048576, expected=10"},
      // A folder whose name an earlier entry took as a file: no escape, a conflict of the package's own.
      {"file-then-folder", "ZIP 条目路径中的上级目录已是文件：a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // This is where "../x" would land, next to the install folder. It is removed first so that
    // only this case could have made it.
    fs::remove_all(box_.root() / "x");
    fs::remove_all(install_);
    auto result = extract(fixture(c.fixture));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(last_kind_, FailureKind::BadPackage);
    EXPECT_FALSE(fs::exists(box_.root() / "x"));
    // This is where "/x" would land if it were taken as an absolute path.
    EXPECT_FALSE(fs::exists("/x"));
    // Files placed before the bad entry may stay, so the folder need not be empty. What must be
    // absent is a temporary file or an entry that failed its size or CRC check.
    for (const auto& name : listing(install_)) {
      EXPECT_FALSE(name.ends_with(".part")) << name;
      EXPECT_NE(name, "s.bin");
      EXPECT_NE(name, "bomb.bin");
      EXPECT_NE(name, "c.txt");
    }
  }
}

TEST_F(ExtractTest, DeclaredSizesBeyondTheFreeSpaceAreRefusedBeforeWriting) {
  // Fixes the free space at 2 GiB, whatever the test machine has. The fixture declares 64 GiB in
  // total, so the check refuses it.
  set_free_space_for_testing(std::uint64_t{1} << 31);
  auto result = extract(fixture("bomb-overlap"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("安装目录磁盘空间不足，解压需要 {} 字节，可用 {} 字节。", std::uint64_t{64} << 30,
                                        std::uint64_t{1} << 31));
  // The install folder itself is created before the space check, but no entry is written into it.
  EXPECT_TRUE(listing(install_).empty());
}

TEST_F(ExtractTest, NoWriteFollowsALinkInsideTheFolder) {
  fs::create_directories(install_);
  fs::create_directories(box_.root() / "outside");
  // By its text "sub/x" lies inside the install folder and passes the path comparison. The link is
  // found only when the folder is opened, and that gives the same error text.
  fs::create_directory_symlink(box_.root() / "outside", install_ / "sub");
  auto result = extract(fixture("into-link"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ZIP 条目路径越界：sub/x");
  EXPECT_TRUE(fs::is_empty(box_.root() / "outside"));
}

TEST_F(ExtractTest, AFailureLeavesNoFolderThatPassesAsAnInstalledClient) {
  auto result = extract(fixture("markers-then-bad"));
  ASSERT_FALSE(result);
  // ok.txt is no marker and was placed at once. Config was made for its marker and stays as an
  // empty folder, while the staged file in it was removed with the failed run.
  EXPECT_EQ(listing(install_), (std::vector<std::string>{"Config", "ok.txt"}));
}

TEST_F(ExtractTest, Zip64WithSixtyFiveThousandEntries) {
  // 65536 entries are one more than the 16-bit count of a plain ZIP can hold, so the ZIP64 records
  // have to be read.
  ASSERT_TRUE(extract(fixture("zip64-many")));
  EXPECT_EQ(vornw::testing::slurp(install_ / "d15/65535"), "65535");
  EXPECT_EQ(task(id_).total_file_count, 65536u);
  EXPECT_EQ(task(id_).verified_file_count, 65536u);
  // Counts the files on disk, independently of the numbers stored in the task.
  EXPECT_EQ(count_installed_files(install_).value(), 65536u);
}

TEST_F(ExtractTest, DirectoriesOnlyPublishNinetyNine) {
  ASSERT_TRUE(extract(fixture("directories-only")));
  // With 0 of 0 files there is no share to compute, yet the progress still has to reach 99.
  EXPECT_EQ(task(id_).progress_rate, 99.0);
  EXPECT_EQ(task(id_).total_file_count, 0u);
  EXPECT_TRUE(fs::is_directory(install_ / "a/b"));
}

// A file, then two folders: the progress published after the file (the last
// file) sets the flag, so the run stops before the first folder.
TEST_F(ExtractTest, CancelStopsBetweenEntriesAndKeepsEarlierFiles) {
  auto flag = new_cancel_flag();
  std::atomic<int> seen{0};
  sink_->on_send([&](const vornw::testing::SeenEvent&) {
    // The first event is 0 of 1 files and the second 1 of 1, sent after a.txt. The flag is then
    // seen before dir1 is made.
    if (++seen == 2) flag->store(true);
  });
  box_.write("src/a.txt", "a");
  fs::create_directories(box_.root() / "src/dir1");
  fs::create_directories(box_.root() / "src/dir2");
  const fs::path package = box_.root() / "three.zip";
  // The names are given in this order because entries are unpacked in the order of the ZIP
  // directory. Without -r the two folders go in as entries of their own.
  ASSERT_EQ(vornw::testing::run({"sh", "-c", "cd '" + (box_.root() / "src").string() + "' && zip -q '" +
                                                   package.string() + "' a.txt dir1 dir2"}).exit_code, 0);
  auto result = extract(package, flag);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "任务已暂停或取消。");
  EXPECT_EQ(listing(install_), (std::vector<std::string>{"a.txt"}));
}

TEST_F(ExtractTest, AnUnpackingKilledEarlierLeavesNoTemporaryFileBehind) {
  // A pid that no process has now: a child that has ended and been reaped.
  const pid_t dead = ::fork();
  // _exit ends the child at once, without running the exit handlers it inherited from the test
  // process.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead);
  // One that has ended but is not reaped yet: a zombie has ended too.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  // Waits up to 5 s (500 × 10 ms) for the state Z in the stat file. The closing bracket of the
  // process name is part of the search, so that a Z inside the name does not match.
  for (int i = 0; i < 500 && vornw::testing::slurp(fmt::format("/proc/{}/stat", zombie)).find(") Z ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  box_.write("src/a.txt", "a");
  box_.write("src/data/big.bin", "big");
  const fs::path package = box_.root() / "two.zip";
  ASSERT_TRUE(vornw::testing::zip_folder(box_.root() / "src", package));
  // A temporary name is a dot, the target's name, ".vornw-", a pid, a number and ".part". The flag
  // tells whether the file has to survive: pid 1 is always running, and a name without the number
  // does not fit the pattern.
  const std::vector<std::pair<std::string, bool>> leftovers = {
      {".a.txt.vornw-" + gone + "-7.part", false},       // the killed run's
      {"data/.big.bin.vornw-" + gone + "-8.part", false},
      {"data/.big.bin.vornw-" + std::to_string(zombie) + "-4.part", false},
      {"data/.big.bin.vornw-1-2.part", true},            // a live process's
      {"data/.notes.part", true},                         // not one of ours
      {"data/.big.bin.vornw-" + gone + ".part", true},
      {"other/.c.vornw-" + gone + "-9.part", true},       // a folder the package does not write
  };
  for (const auto& [name, kept] : leftovers) box_.write("game/" + name, "left");
  // The name fits and the pid is dead, but it is a link, so it has to stay and its target must not
  // be touched.
  fs::create_symlink(box_.root() / "src" / "a.txt", install_ / ("data/.x.vornw-" + gone + "-1.part"));
  // The zombie is reaped only after this call, so its pid is still taken while the leftovers are
  // judged.
  const auto extracted = extract(package);
  ::waitpid(zombie, nullptr, 0);
  ASSERT_TRUE(extracted);
  for (const auto& [name, kept] : leftovers) EXPECT_EQ(fs::exists(install_ / name), kept) << name;
  // fs::exists would follow the link and answer for its target, so the link itself is asked for.
  EXPECT_TRUE(fs::is_symlink(install_ / ("data/.x.vornw-" + gone + "-1.part")));
  EXPECT_EQ(vornw::testing::slurp(install_ / "data/big.bin"), "big");
  EXPECT_EQ(vornw::testing::slurp(box_.root() / "src" / "a.txt"), "a");
}

TEST_F(ExtractTest, Md5EqualsMd5sum) {
  const fs::path file = box_.write("blob.bin", std::string(5 << 20, 'q') + "end");
  // md5sum prints the 32 hex digits first and the file name after them.
  const auto reference = vornw::testing::run({"md5sum", file.string()}).out.substr(0, 32);
  EXPECT_EQ(file_md5_certutil(file).value(), reference);
  // This is the well-known MD5 of empty input; an empty file is valid and not an error.
  EXPECT_EQ(file_md5_certutil(box_.write("empty", "")).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(file_md5_certutil(box_.root() / "missing").error(), "certutil 未返回有效 MD5。");
  std::string upper = reference;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(md5_matches(reference, upper));
  // Dropping the first digit leaves 31, which must not match even though the rest agrees.
  EXPECT_FALSE(md5_matches(reference, reference.substr(1)));
}

}  // namespace
