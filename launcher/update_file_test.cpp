#include "launcher/update_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "launcher/launcher_log.h"
#include "testkit/support/launcher/test_support.h"

namespace vornw::launcher {
namespace {

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

TEST(UpdateFileNames, GzAnywhereMeansCompressed) {
  struct Case {
    std::string name;
    bool compressed;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"Bin\\x.dll.gz", true, "Bin\\x.dll"}, {"a.gz.dat", true, "a"},    {"a.dll", false, "a.dll"},
      {".gz", true, ""},                      {"a.g", false, "a.g"},      {"a.gz.gz", true, "a"},
      {"A.GZ", false, "A.GZ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCompressedName(c.name), c.compressed) << c.name;
    EXPECT_EQ(PlainName(c.name), c.plain) << c.name;
  }
}

// Files written by Python's zlib module, read back whole.
TEST(UpdateFileUnpack, ReadsFilesMadeByPythonsZlib) {
  testing::TempDir dir;
  auto made = testing::run_python(
      "import sys, os, zlib, struct, random\n"
      "rnd = random.Random(5)\n"
      "contents = {'empty': b'', 'hello': b'hello\\n', 'zeros': bytes(2 << 20),\n"
      "            'noise': bytes(rnd.getrandbits(8) for _ in range(300000)),\n"
      "            'text': ('\\u4e2d\\u6587 line\\n' * 20000).encode('gbk')}\n"
      "for name, data in contents.items():\n"
      "    for level in (0, 1, 9):\n"
      "        base = os.path.join(sys.argv[1], '%s-%d' % (name, level))\n"
      "        open(base + '.plain', 'wb').write(data)\n"
      "        open(base + '.gz', 'wb').write(struct.pack('<I', len(data)) + zlib.compress(data, level))\n",
      {dir.path().string()});
  ASSERT_EQ(made.exit_code, 0);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".gz") continue;
    ++files;
    auto plain = entry.path();
    plain.replace_extension(".plain");
    auto unpacked = ReadUpdateFile(entry.path().string());
    ASSERT_TRUE(unpacked) << entry.path() << ": " << unpacked.error();
    EXPECT_EQ(*unpacked, testing::slurp(plain)) << entry.path();
  }
  EXPECT_EQ(files, 15);
}

// Compressed data made by Python's zlib, for the cases below to cut and lie about.
class UpdateFileLies : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TempDir dir;
    content_ = testing::random_bytes(2000, 3) + std::string(50000, 'a');
    testing::put(dir / "plain", content_);
    auto made = testing::run_python(
        "import sys, zlib\n"
        "open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read(), 6))\n",
        {(dir / "plain").string(), (dir / "stream").string()});
    ASSERT_EQ(made.exit_code, 0);
    stream_ = testing::slurp(dir / "stream");
    ASSERT_GT(stream_.size(), 100u);
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(content_.size()); }
  std::string content_;
  std::string stream_;
};

TEST_F(UpdateFileLies, OnlyTheExactSizeUnpacks) {
  auto good = UnpackUpdateFile(le32(size()) + stream_);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, content_);

  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {le32(size() - 1) + stream_, "stream unpacks to more than " + std::to_string(size() - 1) + " bytes"},
      {le32(0) + stream_, "stream unpacks to more than 0 bytes"},
      {le32(size() + 1) + stream_,
       "stream unpacks to " + std::to_string(size()) + " bytes instead of " + std::to_string(size() + 1)},
      {le32(size()) + stream_.substr(0, stream_.size() / 2), "damaged zlib stream (zlib error -3)"},
      {le32(size()) + stream_.substr(0, stream_.size() - 1), "damaged zlib stream (zlib error -3)"},
      {le32(size()) + std::string(200, 'g'), "damaged zlib stream (zlib error -3)"},
      {le32(10), "damaged zlib stream (zlib error -3)"},
      {"\x01\x02\x03", "compressed file shorter than its 4-byte header"},
      {"", "compressed file shorter than its 4-byte header"},
      {le32(0xFFFFFFFFu) + stream_, "unpacked size 4294967295 is above the limit"},
      {le32(kMaxUnpackedUpdateFileSize + 1) + stream_,
       "unpacked size " + std::to_string(kMaxUnpackedUpdateFileSize + 1) + " is above the limit"},
      {le32(100000000) + stream_,
       "unpacked size 100000000 cannot come from " + std::to_string(stream_.size()) + " compressed bytes"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto result = UnpackUpdateFile(cases[i].file);
    ASSERT_FALSE(result) << "case " << i;
    EXPECT_EQ(result.error(), cases[i].error) << "case " << i;
  }
}

TEST(UpdateFileUnpack, AGzipStreamIsNotAnUpdateFile) {
  testing::TempDir dir;
  auto made = testing::run_python(
      "import sys, gzip, struct\n"
      "open(sys.argv[1], 'wb').write(struct.pack('<I', 5) + gzip.compress(b'hello'))\n",
      {(dir / "g.gz").string()});
  ASSERT_EQ(made.exit_code, 0);
  auto result = ReadUpdateFile((dir / "g.gz").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "damaged zlib stream (zlib error -3)");
}

TEST(UpdateFileUnpack, ALargeClaimIsRefusedBeforeUnpacking) {
  // Enough (random) data that the claim is not impossible by ratio, only too large.
  const std::string data = testing::random_bytes(4u << 20, 9);
  auto result = UnpackUpdateData(reinterpret_cast<const unsigned char*>(data.data()), data.size(), 3u << 30);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unpacked size 3221225472 is above the limit");
}

// The unpack cap is a setting, and a file refused for its size leaves one line
// in the launcher log (made here by Python's zlib, a real peer).
TEST(UpdateFileUnpack, TheCapIsASettingAndARefusalIsLogged) {
  testing::TempDir dir;
  const std::string file = dir.folder() + "Bin.dll.gz";
  auto made = testing::run_python(
      "import sys, zlib, struct\n"
      "open(sys.argv[1], 'wb').write(struct.pack('<I', 300) + zlib.compress(b'v' * 300))\n",
      {file});
  ASSERT_EQ(made.exit_code, 0);
  auto log_lines = [&] {
    std::size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testing::program_folder() / "Log")) {
      const std::string text = testing::slurp(entry.path());
      for (std::size_t at = 0; (at = text.find("]:Refused compressed update file " + file + ": ", at)) !=
                               std::string::npos;
           ++at) {
        ++lines;
      }
    }
    return lines;
  };
  ASSERT_TRUE(ReadUpdateFile(file)) << "the default cap is far above 300 bytes";
  LogPrintf("%s", "opens the process log");
  const std::size_t before = log_lines();

  ::setenv("VORNW_LAUNCHER_UNPACK_LIMIT_BYTES", "299", 1);
  EXPECT_EQ(MaxUnpackedUpdateFileSize(), 299u);
  auto refused = ReadUpdateFile(file);
  ::setenv("VORNW_LAUNCHER_UNPACK_LIMIT_BYTES", "300", 1);
  auto taken = ReadUpdateFile(file);
  ::setenv("VORNW_LAUNCHER_UNPACK_LIMIT_BYTES", "not a number", 1);
  EXPECT_EQ(MaxUnpackedUpdateFileSize(), kMaxUnpackedUpdateFileSize);
  ::unsetenv("VORNW_LAUNCHER_UNPACK_LIMIT_BYTES");

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unpacked size 300 is above the limit");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, std::string(300, 'v'));
  EXPECT_EQ(log_lines(), before + 1);
}

TEST(UpdateFileUnpack, MissingFile) {
  testing::TempDir dir;
  auto result = ReadUpdateFile(dir.folder() + "missing.gz");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot read " + dir.folder() + "missing.gz: " + sys_error_text(ENOENT));
}

}  // namespace
}  // namespace vornw::launcher
