/*
 * Checks both conversion directions against bytes from independent encoders, then the substitutes
 * for bad input, the switching of code pages and use from several threads. The code page is one
 * setting for the whole process, so the fixture puts it back to 936 around each test, and a test
 * may change it freely.
 */
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testkit/support/platform/test_support.h"

namespace vornw::platform {
namespace {

class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ansi_code_page_for_testing(936); }
  void TearDown() override { set_ansi_code_page_for_testing(936); }
};

const std::string kFffd = "\xEF\xBF\xBD";

TEST_F(CodePageTest, GbkTextsFromAnIndependentEncoder) {
  const std::string text = "沃恩拉力网升级 Ardent英雄 [WebUrl] 旧版客户端·测试";
  // Python's own GBK codec makes the reference bytes.
  const std::string gbk = testing::capture(
      testing::python_program() + " -c 'import sys; sys.stdout.buffer.write(\"" + text + "\".encode(\"gbk\"))'");
  // An empty result means the helper gave no output; stop here rather than compare against
  // nothing.
  ASSERT_FALSE(gbk.empty());
  EXPECT_EQ(utf8_to_ansi(text), gbk);
  EXPECT_EQ(ansi_to_utf8(gbk), text);

  // And the iconv program agrees for a longer text.
  testing::TempDir dir;
  std::string many;
  // Ten characters of three bytes each, 500 times: 15000 bytes of UTF-8 and 10000 of GBK. Both
  // exceed the converter's 4096-byte buffer, so its loop has to carry on after E2BIG.
  for (int i = 0; i < 500; ++i) many += "请以管理员身份运行。";
  testing::put(dir / "utf8.txt", many);
  const std::string by_tool =
      testing::capture("iconv -f UTF-8 -t CP936 " + (dir / "utf8.txt").string());
  EXPECT_EQ(utf8_to_ansi(many), by_tool);
  EXPECT_EQ(ansi_to_utf8(by_tool), many);
}

TEST_F(CodePageTest, InvalidBytesBecomeReplacementCharacters) {
  // A lead byte at the very end takes the rest of the input with it as one U+FFFD, while an
  // invalid byte elsewhere is skipped alone: "\x81 x" keeps its space.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"invalid byte", "a\xFF" "b", "a" + kFffd + "b"},
      {"lead byte cut off at the end", "ab\x81", "ab" + kFffd},
      {"lead byte before ascii", "\x81 x", kFffd + " x"},
      {"code page extension 0x80", "\x80", "\xE2\x82\xAC"},  // euro sign in code page 936
      {"valid pair after invalid", "\xFF\xD6\xD0", kFffd + "中"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ansi_to_utf8(c.bytes), c.text);
  }
}

TEST_F(CodePageTest, UnrepresentableCharactersBecomeQuestionMarks) {
  // The emoji is four bytes of UTF-8 but gives one '?', because the whole sequence is skipped by
  // its lead byte.
  EXPECT_EQ(utf8_to_ansi("a😀b"), "a?b");
  EXPECT_EQ(utf8_to_ansi("\xE0\xB8\x81"), "?");  // Thai letter, not in GBK
  EXPECT_EQ(utf8_to_ansi("x\xFFy"), "x?y");      // invalid UTF-8 input
  EXPECT_EQ(utf8_to_ansi("中😀文"), "\xD6\xD0?\xCE\xC4");
}

TEST_F(CodePageTest, CodePageIsASetting) {
  EXPECT_EQ(ansi_code_page(), 936);
  // The converters this thread already opened for 936 must be reopened here, not reused.
  set_ansi_code_page_for_testing(1252);
  EXPECT_EQ(ansi_code_page(), 1252);
  EXPECT_EQ(ansi_to_utf8("caf\xE9"), "café");
  EXPECT_EQ(utf8_to_ansi("café"), "caf\xE9");
  EXPECT_EQ(utf8_to_ansi("中"), "?");

  // 65001 is UTF-8 itself and bypasses iconv; only invalid bytes are replaced.
  set_ansi_code_page_for_testing(65001);
  EXPECT_EQ(ansi_to_utf8("中\xFF"), "中" + kFffd);
  EXPECT_EQ(utf8_to_ansi("中"), "中");

  // A code page the system does not know falls back to the default one.
  set_ansi_code_page_for_testing(12345);
  EXPECT_EQ(ansi_to_utf8("\xD6\xD0"), "中");
}

TEST_F(CodePageTest, ConvertersArePerThread) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The trailing invalid byte makes each round take the error path, so a converter state
        // shared between threads or left over from the last call would show up as a mismatch.
        if (ansi_to_utf8("\xD6\xD0\xCE\xC4\xFF") != "中文" + kFffd) ++failures;
        if (utf8_to_ansi("中文") != "\xD6\xD0\xCE\xC4") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vornw::platform
