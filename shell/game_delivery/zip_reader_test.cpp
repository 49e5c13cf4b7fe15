// The ZIP reader on its own: archives made by zip and by the byte-level
// fixture maker, read into memory, without a task, a folder or the framework.
#include "shell/game_delivery/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "base/result.h"
#include "base/test_support.h"
#include "platform/no_follow.h"

using namespace vornw;
using namespace vornw::shell;
namespace fs = std::filesystem;

namespace {

// Shares one set of fixture archives among the tests below and gives them read_all, which takes a
// package through the directory, the data offset and the data in the order a real caller needs.
class ZipReaderTest : public ::testing::Test {
 protected:
  // Every fixture of the byte-level maker in testkit, made once for the suite.
  static void SetUpTestSuite() {
    // The folder must exist before the script runs, as the script gets its path as the place for
    // the archives.
    fixtures_ = std::make_unique<vornw::testing::TempDir>("vornw-zipreader-");
    const auto made = vornw::testing::run({"python3", VORNW_ZIP_FIXTURES, "--all", fixtures_->path().string()});
    ASSERT_EQ(made.exit_code, 0);
  }
  static void TearDownTestSuite() { fixtures_.reset(); }
  static fs::path fixture(const std::string& name) { return fixtures_->path() / (name + ".zip"); }

  // Every file entry's data as the reader hands it on, or the first failure.
  static ZipResult<std::map<std::string, std::string>> read_all(const fs::path& package) {
    // The directory is read by path with a descriptor of its own; the descriptor opened below
    // serves the local headers and the data.
    auto entries = read_zip_directory(package);
    if (!entries) return std::unexpected(entries.error());
    platform::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    ZipEntryReader reader(fd.get());
    std::map<std::string, std::string> files;
    for (const auto& entry : *entries) {
      if (entry.directory) continue;
      auto at = zip_entry_data_offset(fd.get(), entry);
      if (!at) return std::unexpected(at.error());
      // Creates the map entry before any data arrives. The sink is not called for an empty file,
      // so without this the file would be missing from the result.
      std::string& data = files[entry.path];
      auto read = reader.read(entry, *at, [&](const unsigned char* bytes, std::size_t n) -> std::expected<void, int> {
        data.append(reinterpret_cast<const char*>(bytes), n);
        return {};
      });
      if (!read) return std::unexpected(read.error());
    }
    return files;
  }

  // Static, because the suite's set-up and tear-down run without a test object.
  static inline std::unique_ptr<vornw::testing::TempDir> fixtures_;
};

TEST_F(ZipReaderTest, ReadsWhatZipWroteStoredAndDeflated) {
  vornw::testing::TempDir box("vornw-zipreader-src-");
  const fs::path src = box.path() / "src";
  // big.bin has 3 * 1048576 + 4 = 3145732 bytes, more than the reader's 1 MiB chunk, so it reaches
  // the sink in several pieces. empty.bin covers an entry without data.
  const std::map<std::string, std::string> want = {
      {"a.txt", "hello"},
      {"data/big.bin", std::string(3 << 20, 'x') + "tail"},
      {"data/empty.bin", ""},
      {"deep/er/still/n.txt", "nested"},
  };
  for (const auto& [name, bytes] : want) {
    fs::create_directories((src / name).parent_path());
    vornw::testing::put(src / name, bytes);
  }
  const fs::path package = box.path() / "pkg.zip";
  // Deflated, then one entry stored (-0) in place.
  ASSERT_EQ(vornw::testing::run({"sh", "-c", "cd '" + src.string() + "' && zip -qr -X '" + package.string() +
                                                   "' . && zip -q -0 '" + package.string() + "' a.txt"})
                .exit_code,
            0);
  auto entries = read_zip_directory(package);
  ASSERT_TRUE(entries) << entries.error().text;
  std::vector<std::string> folders;
  // Makes sure that the archive really holds both methods, 0 for stored and 8 for deflated;
  // otherwise the comparison of contents could pass with one branch of the reader unused.
  for (const auto& e : *entries) {
    if (e.directory) folders.push_back(e.path);
    if (e.path == "a.txt") {
      EXPECT_EQ(e.method, 0);
    } else if (e.path == "data/big.bin") {
      EXPECT_EQ(e.method, 8);
    }
  }
  // Sorted, so that the test does not depend on the order in which zip walks the folders. The
  // expected names have no trailing slash, as the reader normalises them.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"data", "deep", "deep/er", "deep/er/still"}));
  auto files = read_all(package);
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(*files, want);
}

TEST_F(ZipReaderTest, ArchiveShapesThatAreRead) {
  // 100 times 11 characters, so the entry should come out as 1100 bytes.
  std::string zip64;
  for (int i = 0; i < 100; ++i) zip64 += "zip64 entry";
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
      {"comment", {{"a.txt", "hello"}}},
      {"local-lengths", {{"a.txt", "local extra differs"}}},  // the local header's own lengths count
      {"zip64-saturated", {{"z.bin", zip64}}},
      {"normalised", {{"a/b/c", "c"}}},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto files = read_all(fixture(name));
    ASSERT_TRUE(files) << files.error().text;
    EXPECT_EQ(*files, want);
  }
}

// Compares the text as well as the kind, so a package refused for another reason than the intended
// one fails the test.
TEST_F(ZipReaderTest, RefusalsCarryTheirKind) {
  struct Case {
    std::string fixture;
    std::string text;
    ZipFailureKind kind;
  };
  // The cases follow the reader's path: first the end record and ZIP64 records, then directory
  // entries, then the data of an entry. The CRC case computes the real checksum of "content" with
  // zlib and expects it beside the declared 00001234. The last fixture is never made, so opening
  // it gives ENOENT.
  const Case cases[] = {
      {"tiny", "安装包不是有效 ZIP：文件过小。", ZipFailureKind::damaged},
      {"trailing-byte", "安装包不是有效 ZIP：未找到中央目录结束记录。", ZipFailureKind::damaged},
      {"zip64-no-locator", "ZIP64 定位记录缺失。", ZipFailureKind::damaged},
      {"zip64-bad-locator", "ZIP64 定位记录无效。", ZipFailureKind::damaged},
      {"zip64-bad-record", "ZIP64 中央目录结束记录无效。", ZipFailureKind::damaged},
      {"zip64-extra-short", "ZIP64 扩展字段缺少压缩大小。", ZipFailureKind::damaged},
      {"zip64-extra-overrun", "ZIP64 扩展字段长度异常。", ZipFailureKind::damaged},
      {"unsafe-dotdot", "ZIP 条目路径不安全：../x", ZipFailureKind::damaged},
      {"unsafe-unc", "ZIP 条目路径不安全：\\\\server\\x", ZipFailureKind::damaged},
      {"symlink", "ZIP 条目路径不安全：link", ZipFailureKind::damaged},
      {"cd-too-large", "读取 ZIP 中央目录失败: unexpected end of file", ZipFailureKind::damaged},
      {"bad-crc",
       fmt::format("ZIP 条目 CRC 校验失败 c.txt local={:08x}, expected=00001234",
                   ::crc32(0, reinterpret_cast<const Bytef*>("content"), 7)),
       ZipFailureKind::damaged},
      {"short-stored", "ZIP 条目解压大小不匹配 s.bin local=5, expected=10", ZipFailureKind::damaged},
      {"bomb-lying-size", "ZIP 条目解压大小不匹配 bomb.bin local=1048576, expected=10", ZipFailureKind::damaged},
      {"missing", fmt::format("打开安装包失败 {}: {}", fixture("missing").string(), sys_error_text(ENOENT)),
       ZipFailureKind::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // read_all returns the first failure of any stage, so one call serves directory and data
    // errors alike.
    auto files = read_all(fixture(c.fixture));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text, c.text);
    EXPECT_EQ(files.error().kind, c.kind);
  }
}

// Uses an entry that declares 10 bytes but decodes to 1048576, first with a sink that takes
// everything and then with one that refuses at once.
TEST_F(ZipReaderTest, NothingPastTheDeclaredSizeReachesTheSinkAndARefusalStopsIt) {
  auto entries = read_zip_directory(fixture("bomb-lying-size"));
  ASSERT_TRUE(entries);
  platform::UniqueFd fd(::open(fixture("bomb-lying-size").c_str(), O_RDONLY | O_CLOEXEC));
  ZipEntryReader reader(fd.get());
  // A reference into the entry list, which must therefore outlive both reads.
  const ZipEntry& bomb = entries->front();
  std::size_t given = 0;
  auto read = reader.read(bomb, zip_entry_data_offset(fd.get(), bomb).value(),
                          [&](const unsigned char*, std::size_t n) -> std::expected<void, int> {
                            given += n;
                            return {};
                          });
  ASSERT_FALSE(read);
  // The read fails because of the size, yet the sink has received the declared 10 bytes by then
  // and not one more.
  EXPECT_EQ(given, 10u);

  // A sink that cannot take more (a full disk): its errno, and no more calls.
  int calls = 0;
  // The same reader serves again after a failed read: the count, the CRC and the decoder's state
  // belong to each call, and only the buffers are kept.
  auto refused = reader.read(bomb, zip_entry_data_offset(fd.get(), bomb).value(),
                             [&](const unsigned char*, std::size_t) -> std::expected<void, int> {
                               ++calls;
                               return std::unexpected(ENOSPC);
                             });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ZipFailureKind::sink);
  EXPECT_EQ(refused.error().error, ENOSPC);
  EXPECT_EQ(refused.error().text, "写入解压文件失败: " + sys_error_text(ENOSPC));
  // One call shows that the reader returns on the first refusal instead of offering further data.
  EXPECT_EQ(calls, 1);
}

// Covers names that are cleaned up and names that are refused. "C:x" fails on the colon alone, and
// "./" because nothing is left of it. The NUL case passes its length of 3, since a string built
// from the plain literal would end after "a".
TEST(ZipEntryNames, Normalisation) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a\\b\\.\\c", "a/b/c"}, {"dir/", "dir"},        {"./a//b/", "a/b"},     {"../x", std::nullopt},
      {"a/../../x", std::nullopt}, {"C:x", std::nullopt}, {"/x", std::nullopt}, {"\\\\server\\x", std::nullopt},
      {"", std::nullopt},       {"./", std::nullopt},   {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(normalize_entry_name(name), want) << name;
}

}  // namespace
