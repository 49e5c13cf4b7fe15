/*
 * Checks the digests against published MD5 answers and the md5sum program, then the file checks
 * built on them. Tests that need files make them in a temporary folder, and compressed samples
 * come from a Python run that can put a chosen error into the size header, so both md5sum and
 * Python must be runnable. The log tests read the launcher's log file to see whether a failure
 * left a line.
 */
#include "launcher/md5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "launcher/launcher_log.h"
#include "testkit/support/launcher/test_support.h"

namespace vornw::launcher {
namespace {

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// md5sum's digest text of a file.
std::string md5sum_of(const std::filesystem::path& file) {
  auto result = testing::run({"md5sum", "-b", file.string()});
  // The failure text can equal no digest, so a failing md5sum makes the comparison fail instead of
  // passing it.
  return result.exit_code == 0 ? result.out.substr(0, 32) : "md5sum failed";
}

TEST(Md5, KnownAnswersOfRfc1321) {
  struct Case {
    std::string text;
    std::string digest;
  };
  // The last two texts matter for the block handling: 62 bytes leave no room for the length, so
  // padding opens a second block, and 80 bytes fill one block and start another.
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CMD5Checksum::GetMD5(bytes_of(c.text), c.text.size()), c.digest) << c.text;
    // Md5OfBuffer has no digest for the empty text, though GetMD5 has one.
    if (!c.text.empty()) {
      EXPECT_EQ(Md5ToHex(Md5OfBuffer(c.text.data(), c.text.size())), c.digest) << c.text;
    }
  }
}

TEST(Md5, NothingToDigestGivesNoDigest) {
  EXPECT_FALSE(Md5OfBuffer(nullptr, 5));
  EXPECT_FALSE(Md5OfBuffer("abc", 0));
  EXPECT_EQ(Md5ToHex(std::nullopt), "");
}

TEST(Md5, AnySplitAndLengthAgreesWithMd5sum) {
  // Lengths around the 56-byte padding limit and the 64-byte block, fed in pieces.
  testing::TempDir dir;
  const std::string data = testing::random_bytes(300, 7);
  for (std::size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 300u}) {
    const std::string part = data.substr(0, length);
    testing::put(dir / "f", part);
    const std::string expected = md5sum_of(dir / "f");
    EXPECT_EQ(CMD5Checksum::GetMD5(bytes_of(part), length), expected) << length;
    // A split of 0 tests an empty Update; with length 128, a split at 1 makes the second call fill
    // the buffer with 63 bytes and then hash the other 64 directly.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, length / 2, length - 1}) {
      CMD5Checksum md5;
      md5.Update(bytes_of(part), split);
      md5.Update(bytes_of(part) + split, length - split);
      EXPECT_EQ(Md5ToHex(md5.Final()), expected) << length << " split at " << split;
    }
  }
}

TEST(Md5OfFile, AgreesWithMd5sumAcrossReadBlocks) {
  testing::TempDir dir;
  // Twelve blocks of the reader's 256 KiB and a tail of 17 bytes, so the state must carry over
  // between reads.
  testing::put(dir / "big.bin", testing::random_bytes(3 * 1024 * 1024 + 17, 11));
  EXPECT_EQ(Md5ToHex(Md5OfFile((dir / "big.bin").string())), md5sum_of(dir / "big.bin"));
}

TEST(Md5OfFile, GivesNoDigestWithoutContent) {
  testing::TempDir dir;
  testing::put(dir / "empty", "");
  EXPECT_FALSE(Md5OfFile((dir / "empty").string()));
  EXPECT_FALSE(Md5OfFile((dir / "missing").string()));
  EXPECT_FALSE(Md5OfFile(dir.path().string()));  // a folder
  // Only a regular file: a planted link is not followed, a FIFO not waited on.
  testing::put(dir / "real", "abc");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // Nothing ever writes to this FIFO: an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  EXPECT_TRUE(Md5OfFile((dir / "real").string()));
  EXPECT_FALSE(Md5OfFile((dir / "link").string()));
  EXPECT_FALSE(Md5OfFile((dir / "fifo").string()));
}

TEST(Md5OfFile, ReadsGbkNamedFiles) {
  testing::TempDir dir;
  // The file gets its UTF-8 name on disk, while the path handed to Md5OfFile is a plain literal in
  // the program's own character set; the file is found only if NativePath leads from one to the
  // other.
  testing::put(dir.path() / reinterpret_cast<const char*>(u8"补丁.dat"), "abc");
  EXPECT_EQ(Md5ToHex(Md5OfFile(dir.folder() + "补丁.dat")), "900150983cd24fb0d6963f7d28e17f72");
}

class VerifyFileMd5Test : public ::testing::Test {
 protected:
  // The name is appended directly, so folder() has to end with its separator.
  std::string path(const std::string& name) const { return dir_.folder() + name; }
  // Makes a compressed update file with Python's zlib: the header's size is
  // the content's length plus `size_error`.
  void make_compressed(const std::string& name, const std::string& content, int size_error = 0) {
    testing::put(dir_ / "plain", content);
    auto made = testing::run_python(
        "import sys, zlib, struct\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "open(sys.argv[2], 'wb').write(struct.pack('<I', len(data) + int(sys.argv[3])) + zlib.compress(data, 9))\n",
        {(dir_ / "plain").string(), path(name), std::to_string(size_error)});
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(made.exit_code, 0);
  }
  testing::TempDir dir_;
};

TEST_F(VerifyFileMd5Test, PlainFiles) {
  testing::put(dir_ / "a.dll", "abc");
  testing::put(dir_ / "empty.dll", "");
  EXPECT_TRUE(VerifyFileMd5(path("a.dll"), "900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_FALSE(VerifyFileMd5(path("a.dll"), "900150983CD24FB0D6963F7D28E17F72"));  // upper case never matches
  // One digit short: a matching beginning is not enough.
  EXPECT_FALSE(VerifyFileMd5(path("a.dll"), "900150983cd24fb0d6963f7d28e17f7"));
  EXPECT_FALSE(VerifyFileMd5(path("empty.dll"), "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(VerifyFileMd5(path("empty.dll"), ""));  // no digest is no match, even for no text
  EXPECT_FALSE(VerifyFileMd5(dir_.path().string(), ""));
  EXPECT_FALSE(VerifyFileMd5(path("missing.dll"), ""));
}

TEST_F(VerifyFileMd5Test, CompressedFilesAreCheckedByTheirUnpackedContent) {
  const std::string content = "launcher payload " + std::string(5000, 'z');
  const std::string content_md5 = CMD5Checksum::GetMD5(bytes_of(content), content.size());
  make_compressed("x.dll.gz", content);
  make_compressed("a.gz.dat", content);  // ".gz" in the middle counts
  // The header promises one byte less than the stream unpacks to, and in the next line one byte
  // more; both must fail.
  make_compressed("short.gz", content, -1);
  make_compressed("long.gz", content, +1);
  make_compressed("empty.gz", "");
  testing::put(dir_ / "header.gz", "\x05\x00");
  testing::put(dir_ / "x.dll", testing::slurp(dir_ / "x.dll.gz"));  // same bytes, plain name

  EXPECT_TRUE(VerifyFileMd5(path("x.dll.gz"), content_md5));
  EXPECT_TRUE(VerifyFileMd5(path("a.gz.dat"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("x.dll"), content_md5));  // its digest is that of the compressed bytes
  EXPECT_TRUE(VerifyFileMd5(path("x.dll"), md5sum_of(dir_ / "x.dll.gz")));
  EXPECT_FALSE(VerifyFileMd5(path("short.gz"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("long.gz"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("header.gz"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("empty.gz"), ""));
}

TEST_F(VerifyFileMd5Test, MissingAndUnpackableFilesFailWithoutALogLine) {
  const std::string content(3000, 'q');
  const std::string content_md5 = CMD5Checksum::GetMD5(bytes_of(content), content.size());
  make_compressed("short.dll.gz", content, -1);
  testing::put(dir_ / "cut.gz", "\x01\x00");
  // The explicit length 4 keeps the zero bytes, which would otherwise end the string after its
  // first character; the header then promises 16 bytes.
  testing::put(dir_ / "garbage.gz", std::string("\x10\x00\x00\x00", 4) + "not a zlib stream");
  // Writing a line first makes sure the log exists and its last line is known, so the equal text
  // at the end proves that none of the five checks wrote to it.
  LogPrintf("%s", "before the checks");
  const std::string before = testing::slurp(GetLauncherLog().Path());
  ASSERT_TRUE(before.ends_with("]:before the checks\n")) << before;

  EXPECT_FALSE(VerifyFileMd5(path("missing.dll"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("missing.dll.gz"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("short.dll.gz"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("cut.gz"), content_md5));
  EXPECT_FALSE(VerifyFileMd5(path("garbage.gz"), content_md5));
  EXPECT_EQ(testing::slurp(GetLauncherLog().Path()), before);
}

TEST_F(VerifyFileMd5Test, AMismatchIsLoggedWithThePath) {
  // The name holds a %s to show that the path is never used as a format.
  testing::put(dir_ / "100%s.dll", "abc");
  EXPECT_FALSE(VerifyFileMd5(path("100%s.dll"), "0cc175b9c0f1b6a831c399e269772661"));
  const std::string log = testing::slurp(GetLauncherLog().Path());
  // Two line breaks: one from the message, one added by the log.
  EXPECT_NE(log.find("]:Failed to verify MD5 value of " + path("100%s.dll") + "\n\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vornw::launcher
