/*
 * Checks the text classes against exact bytes, mostly through tables of inputs and expected
 * results, and checks the GBK conversion against Python's codec as well. The Chinese literals
 * match the expected bytes only when the compiler writes narrow literals in GBK, which the first
 * test establishes for the others. The case and conversion tests also need the platform's ANSI
 * code page to be GBK or one compatible with it for the characters used.
 */
#include "launcher/tstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "testkit/support/launcher/test_support.h"
#include "platform/code_page.h"

namespace vornw::launcher {
namespace {

using namespace std::string_literals;

// 中文 in GBK, written out byte by byte.
const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";

// If this fails, look at the compiler's execution character set before the other failures: tests
// below mix such literals with escaped bytes.
TEST(TStringLiterals, LauncherLiteralsAreGbkBytes) {
  EXPECT_EQ(std::string("中文"), kZhongWenGbk);
  EXPECT_EQ(std::string("“以管理员身份运行”！"),
            "\xA1\xB0\xD2\xD4\xB9\xDC\xC0\xED\xD4\xB1\xC9\xED\xB7\xDD\xD4\xCB\xD0\xD0\xA1\xB1\xA3\xA1");
}

TEST(TStringA, ConstructionAndAssignmentStopAtTheFirstZeroByte) {
  // The explicit length keeps all five bytes. Built from the pointer alone, the string would
  // already end at "ab" and the test would prove nothing.
  const std::string with_zero("ab\0cd", 5);
  EXPECT_EQ(_tstringA(with_zero), "ab");
  _tstringA copy_source;
  copy_source.assign(with_zero);  // the base class keeps the zero
  EXPECT_EQ(_tstringA(copy_source), "ab");

  _tstringA assigned("xyz");
  // Goes through the std::string overload, while the assignment from copy_source below takes the
  // _tstringA one. Each does its own cutting.
  assigned = with_zero;
  EXPECT_EQ(assigned, "ab");
  assigned = copy_source;
  EXPECT_EQ(assigned, "ab");

  _tstringA appended("1");
  appended += copy_source;
  appended += with_zero;
  // Each append adds only "ab", so neither source's zero or tail gets in.
  EXPECT_EQ(appended, "1abab");

  _tstringA moved_from;
  moved_from.assign(with_zero);
  // A move takes over the source's whole buffer, zero included, so the cut has to happen
  // afterwards in the new object.
  _tstringA moved(std::move(moved_from));
  EXPECT_EQ(moved, "ab");
}

TEST(TStringA, NullPointersAndSelfAssignment) {
  const char* null_text = nullptr;
  EXPECT_EQ(_tstringA(null_text), "");
  _tstringA text("abc");
  text = null_text;
  // Assigning null keeps the old text, unlike constructing from null, which gives an empty one.
  EXPECT_EQ(text, "abc");
  text += null_text;
  EXPECT_EQ(text, "abc");
  // The reference makes the next line a real self-assignment, with the same address on both sides.
  _tstringA& same = text;
  text = same;
  EXPECT_EQ(text, "abc");
  text = text.c_str() + 1;  // a pointer into the text itself
  EXPECT_EQ(text, "bc");
}

TEST(TStringA, IntegersAreWrittenAsPrintfDoes) {
  EXPECT_EQ(_tstringA(-42), "-42");
  // INT_MIN has no positive counterpart in int, so a conversion that negated the value first would
  // go wrong here.
  EXPECT_EQ(_tstringA(INT_MIN), "-2147483648");
  _tstringA text("old");
  text = 2051;
  EXPECT_EQ(text, "2051");
}

TEST(TStringAFormat, ConversionCountMustMatch) {
  const char* two_conversions = "%s 文件第%d次下载失败";
  _tstringA text("previous");
  text.Format(1, two_conversions, "http://h/a", 3);
  // Two conversions against a count of 1: the arguments are not formatted, and "previous" is lost
  // too.
  EXPECT_EQ(text, "");
  text.Format(2, two_conversions, "http://h/a", 3);
  EXPECT_EQ(text, "http://h/a 文件第3次下载失败");
  // The same text byte by byte, which ties the formatted result to GBK. The "3" is a literal of
  // its own because a hex escape takes in every hex digit that follows, and DA3 would be read as
  // one number.
  EXPECT_EQ(text, "http://h/a \xCE\xC4\xBC\xFE\xB5\xDA" "3" "\xB4\xCE\xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC");
}

TEST(TStringAFormat, PercentSigns) {
  struct Case {
    int count;
    const char* format;
    std::string expected;
  };
  // "100%" fails with count 0 as well as 1, so a dangling sign is an invalid format and not merely
  // a miscounted one. An empty format gives an empty text even though its count of 0 would fit.
  const std::vector<Case> cases = {
      {0, "100%%", "100%"},
      {0, "100%", ""},
      {1, "100%", ""},
      {0, "%%", "%"},
      {0, "%", ""},
      {0, "", ""},
      {0, nullptr, ""},
      {0, "no conversions", "no conversions"},
      {1, "no conversions", ""},
  };
  for (const auto& c : cases) {
    // Starts from a filled text, so an expected "" shows that the old content was cleared and not
    // just left alone.
    _tstringA text("previous");
    text.Format(c.count, c.format);
    EXPECT_EQ(text, c.expected) << (c.format ? c.format : "(null)") << " with count " << c.count;
  }
  _tstringA text;
  // The first two signs make one literal percent sign and "%d" is the single conversion, so count
  // 1 fits.
  const char* percent_then_number = "%%%d";
  text.Format(1, percent_then_number, 7);
  EXPECT_EQ(text, "%7");
}

// Guards against a fixed-size buffer: the length is measured before the string is sized, so 5000
// bytes come out uncut.
TEST(TStringAFormat, LongOutputIsKeptWhole) {
  const std::string big(5000, 'x');
  _tstringA text;
  text.Format(1, "%s", big.c_str());
  EXPECT_EQ(text.size(), 5000u);
  EXPECT_EQ(text, big);
}

// The argument points into the buffer being replaced, so the result must be built elsewhere and
// swapped in at the end.
TEST(TStringAFormat, AnArgumentMayBeTheTextItself) {
  _tstringA text("abc");
  text.Format(1, "[%s]", text.c_str());
  EXPECT_EQ(text, "[abc]");
}

TEST(TStringA, FindAndCut) {
  const _tstringA ten("0123456789");
  EXPECT_EQ(ten.Find('5', 0), 5);
  EXPECT_EQ(ten.Find('5', 5), 5);
  EXPECT_EQ(ten.Find('5', 6), -1);
  EXPECT_EQ(ten.Find('9', 10), -1);  // start at the length, though the byte is there
  EXPECT_EQ(ten.Find('x', 0), -1);
  EXPECT_EQ(_tstringA("a/b/c").ReverseFind('/'), 3);
  EXPECT_EQ(_tstringA("").ReverseFind('/'), -1);
  EXPECT_EQ(_tstringA("abc").ReverseFind('/'), -1);

  struct Cut {
    std::string got;
    std::string expected;
  };
  // Each cut is tried inside the text, at its exact length and beyond it. Mid(8, 5) has only two
  // bytes left and gives "89", while Mid(10, 1) starts at the end and gives nothing.
  const std::vector<Cut> cuts = {
      {ten.Left(3), "012"},   {ten.Left(10), ten},   {ten.Left(99), ten},   {ten.Left(0), ""},
      {ten.Right(3), "789"},  {ten.Right(10), ten},  {ten.Right(99), ten},  {ten.Right(0), ""},
      {ten.Mid(8, 5), "89"},  {ten.Mid(12, 5), ""},  {ten.Mid(10, 1), ""},  {ten.Mid(2, 3), "234"},
  };
  for (std::size_t i = 0; i < cuts.size(); ++i) EXPECT_EQ(cuts[i].got, cuts[i].expected) << "case " << i;
}

TEST(TStringA, ReplaceBytesAndTexts) {
  _tstringA text("a\\b\\c");
  EXPECT_EQ(text.Replace('\\', '/'), 2);
  EXPECT_EQ(text, "a/b/c");
  // Equal bytes report 0 although the text holds two slashes.
  EXPECT_EQ(text.Replace('/', '/'), 0);
  EXPECT_EQ(text, "a/b/c");

  struct Case {
    std::string text, from, to;
    int count;
    std::string expected;
  };
  // In "aaaa" the matches do not overlap: the first "aa" becomes "b", the search goes on at index
  // 1 and finds the second, giving 2 and "bb".
  const std::vector<Case> cases = {
      {"aaa", "a", "aa", 3, "aaaaaa"},  // inserted text is not searched again
      {"abcabc", "bc", "", 2, "aa"},
      {"xyz", "q", "r", 0, "xyz"},
      {"xyz", "", "r", 0, "xyz"},
      {"aaaa", "aa", "b", 2, "bb"},
      {"..\\..\\Bin", "..\\", "", 2, "Bin"},
  };
  for (const auto& c : cases) {
    _tstringA t(c.text);
    EXPECT_EQ(t.Replace(c.from, c.to), c.count) << c.text;
    EXPECT_EQ(t, c.expected) << c.text;
  }
}

TEST(TStringA, CaseChangesKeepTwoByteCharacters) {
  // 丄 is 81 41 and 乤 is 81 61 in GBK: the trail bytes look like A and a.
  const std::string shang = "\x81\x41";
  const std::string other = "\x81\x61";
  _tstringA text("FTP://HOST/" + shang + "ABC中文");
  text.MakeLower();
  // The 41 after 81 must survive as it is. Lowered, it would turn the character into the one held
  // in `other`.
  EXPECT_EQ(text, "ftp://host/" + shang + "abc" + kZhongWenGbk);

  struct Case {
    std::string a, b;
    int expected;
  };
  // `shang` against `other` gives -1 because 41 is below 61. If trail bytes were lowered, the two
  // different characters would compare as equal. The B0 case gives 1 only when bytes are compared
  // as unsigned.
  const std::vector<Case> cases = {
      {"FTP://", "ftp://", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},   {"", "", 0},
      {"a", "B", -1},          {"\xB0", "a", 1},  {"中文", "中文", 0}, {shang, other, -1},
      {"X" + shang, "x" + shang, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_tstringA(c.a).CompareNoCase(c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(TStringA, ToInt) {
  struct Case {
    std::string text;
    int expected;
  };
  // 2147483648 is 2^31, whose low 32 bits read as a signed int are INT_MIN. In "- 5" the space
  // after the sign ends the number before any digit, so the result is 0.
  const std::vector<Case> cases = {
      {" -42abc", -42}, {"abc", 0},   {"", 0},           {"+7", 7},        {"\t12 13", 12},
      {"007", 7},       {"- 5", 0},   {"4294967338", 42}, {"2147483648", INT_MIN}, {"-1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(_tstringA(c.text).ToInt(), c.expected) << c.text;
  int out = 0;
  const _tstringA text("  314 pi");
  const _tstringA& same = text.ToInt(out);
  EXPECT_EQ(out, 314);
  // Compares addresses, since an equal copy would not show that the text itself is returned.
  EXPECT_EQ(&same, &text);
}

TEST(TStringConversions, GbkRoundTrips) {
  const _tstringA narrow("中文");
  EXPECT_EQ(narrow.ToWide(), u"中文");
  EXPECT_EQ(narrow.ToUtf8(), std::string(reinterpret_cast<const char*>(u8"中文")));
  EXPECT_EQ(_tstringW("中文"), u"中文");
  // Closes the circle: the UTF-8 form converted back must give the starting bytes.
  EXPECT_EQ(platform::utf8_to_ansi(narrow.ToUtf8()), narrow);

  // Old content shows that null and empty input both clear the target instead of returning early
  // with it intact.
  std::u16string wide = u"stale";
  AnsiToWide(nullptr, wide);
  EXPECT_TRUE(wide.empty());
  wide = u"stale";
  AnsiToWide("", wide);
  EXPECT_TRUE(wide.empty());
  EXPECT_EQ(_tstringW(static_cast<const char*>(nullptr)), u"");
  AnsiToWide("\xFF", wide);  // not a GBK character
  EXPECT_EQ(wide, u"\uFFFD");
}

TEST(TStringConversions, AgreesWithPythonsGbkCodec) {
  // A launcher message with full-width punctuation, decoded by an independent codec.
  const _tstringA message("鼠标右键程序选择“以管理员身份运行”，CheckSingleInstance,上一个进程尚未退出！");
  testing::TempDir dir;
  // The bytes go through a file, so Python decodes exactly what the text holds.
  testing::put(dir / "gbk.txt", message);
  auto decoded = testing::run_python(
      "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read().decode('gbk').encode('utf-8'))",
      {(dir / "gbk.txt").string()});
  // Stops here if Python failed, as its output would then say nothing about the conversion.
  ASSERT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(message.ToUtf8(), decoded.out);

  // The opposite direction: Python gets the UTF-8 form as an argument and must arrive at the
  // original GBK bytes.
  auto encoded = testing::run_python("import sys; sys.stdout.buffer.write(sys.argv[1].encode('gbk'))",
                                     {message.ToUtf8()});
  ASSERT_EQ(encoded.exit_code, 0);
  EXPECT_EQ(encoded.out, message);
}

TEST(TStringConversions, Utf16ToUtf8) {
  struct Case {
    std::u16string text;
    std::string expected;
  };
  // The fourth row holds the last one-byte character, the first and last two-byte ones, and the
  // first and last three-byte ones. An unpaired half becomes EF BF BD, which is U+FFFD, and the
  // "x" after it is still converted.
  const std::vector<Case> cases = {
      {u"\u4E2D", "\xE4\xB8\xAD"},
      {u"\u00E9", "\xC3\xA9"},
      {u"A", "\x41"},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},                         // a surrogate pair is one character
      {std::u16string(1, u'\xD800'), "\xEF\xBF\xBD"},              // lone high half
      {std::u16string(1, u'\xDC00') + u"x", "\xEF\xBF\xBDx"},      // lone low half
      {std::u16string(u"a\0b", 3), "a"},                            // stops at the first zero unit
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.text.c_str()), c.expected);
  EXPECT_EQ(Utf16ToUtf8(nullptr), "");
}

TEST(TStringW, StopsAtTheFirstZeroUnit) {
  const std::u16string with_zero(u"ab\0cd", 5);
  EXPECT_EQ(_tstringW(with_zero), u"ab");
  _tstringW copy;
  // The inherited assign stores all five units, so the cut seen below is the copy constructor's
  // work.
  copy.assign(with_zero);
  _tstringW other(copy);
  EXPECT_EQ(other, u"ab");
}

}  // namespace
}  // namespace vornw::launcher
