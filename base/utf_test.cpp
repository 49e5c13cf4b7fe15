/*
 * Tests the UTF-8 and UTF-16 conversions, the white space rules, cutting by code points and ASCII
 * case folding, mostly with tables of literal bytes. The malformed inputs fix how many
 * replacements each one yields, not merely that it is rejected, since that count shows where the
 * decoder resumes. Other checks tie functions together: sanitized text must pass validation, and a
 * cut of valid text must stay valid.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace vornw {
namespace {

// The UTF-8 bytes of U+FFFD; the number of copies in an expected text is the number of invalid
// sequences found.
const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string sanitized;
};

TEST(Utf8, ValidityAndSanitizing) {
  // In "above max", 90 is too high after F4, so F4 is replaced alone and the three bytes left are
  // stray continuations: four in all. "truncated at end" has a good prefix E4 B8, which is
  // replaced once. Literals such as "a\x80" "b" are split because the hex escape would otherwise
  // take in the "b", and the text with a NUL needs its explicit length.
  const Utf8Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", true, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"astral", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"max code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"above max", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"overlong slash", "\xC0\xAF", false, kFffd + kFffd},
      {"overlong three bytes", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      {"lone continuation", "a\x80" "b", false, "a" + kFffd + "b"},
      {"truncated at end", "a\xE4\xB8", false, "a" + kFffd},
      {"truncated before ascii", "\xE4\xB8" "a", false, kFffd + "a"},
      {"gbk bytes", "\xD6\xD0\xCE\xC4", false, kFffd + kFffd + kFffd + kFffd},
      {"invalid lead ff", "\xFF", false, kFffd},
      {"embedded nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(sanitize_utf8(c.bytes), c.sanitized);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.bytes)));
  }
}

TEST(Utf8, Utf16RoundTripAndReplacement) {
  const std::string text = "A\xE4\xB8\xAD\xF0\x9F\x98\x80z";
  const std::u16string wide = utf8_to_utf16(text);
  // Five units from four code points, as the emoji beyond U+FFFF takes a surrogate pair.
  EXPECT_EQ(wide, (std::u16string{u'A', 0x4E2D, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(utf16_to_utf8(wide), text);

  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
  // Unpaired surrogates: a lone high one at the end, a lone low one, and a
  // high one followed by a normal unit.
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', 0xD83D}), "x" + kFffd);
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xDE00, u'y'}), kFffd + "y");
  // The "y" must survive: a high surrogate without its partner does not consume the next unit.
  EXPECT_EQ(utf16_to_utf8(std::u16string{0xD83D, u'y'}), kFffd + "y");
  EXPECT_EQ(utf8_to_utf16(""), u"");
  EXPECT_EQ(utf16_to_utf8(u""), "");
}

TEST(UnicodeText, WhiteSpaceProperty) {
  // U+2000 and U+200A are the ends of the range tested by comparison, and U+2005 lies inside it.
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Not White_Space: zero width space, BOM, mongolian vowel separator, NUL.
  for (char32_t cp : {0x200B, 0xFEFF, 0x180E, 0x00, 0x1F, 0x41}) {
    // U+200B and U+001F lie directly beside accepted values, so a range one too wide would fail
    // here.
    EXPECT_FALSE(is_unicode_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(UnicodeText, Trim) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  abc\t\r\n", "abc"},
      {"\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80", "\xE4\xB8\xAD"},        // ideographic space
      {"\xC2\xA0x y\xC2\x85", "x y"},                                   // NBSP, NEL
      {"\xE2\x80\xAF\xE2\x81\x9F" "a\xE2\x80\xA8\xE2\x80\xA9", "a"},  // 202F 205F / 2028 2029
      {"\xE1\x9A\x80z\xE2\x80\x8A", "z"},                               // 1680, 200A
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                         // ZWSP stays
      {" \xFF ", "\xFF"},                                               // invalid byte is kept
      {"   ", ""},
      {"", ""},
  };
  // The cases of three spaces and of empty text check that nothing is left when no code point is
  // kept.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeText, CountAndCutByCodePoints) {
  const std::string text = "a\xE4\xB8\xAD\xF0\x9F\x98\x80" "b";  // a 中 😀 b
  EXPECT_EQ(code_point_count(text), 4u);
  EXPECT_EQ(cut_code_points(text, 0), "");
  // Two code points take four bytes here, one for "a" and three for the next character.
  EXPECT_EQ(cut_code_points(text, 2), "a\xE4\xB8\xAD");
  EXPECT_EQ(cut_code_points(text, 3), "a\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_code_points(text, 99), text);
  // A cut never splits a multi-byte character.
  for (std::size_t n = 0; n <= 4; ++n) EXPECT_TRUE(is_valid_utf8(cut_code_points(text, n)));
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(ascii_iequals("WebUrl", "WEBURL"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));  // Ä vs ä: not folded
  EXPECT_FALSE(ascii_iequals("[", "{"));                 // 0x5B vs 0x7B differ by 0x20
  // The two bytes of the non-ASCII letter must pass through unchanged while the letters before
  // them fold.
  EXPECT_EQ(ascii_lower("MainEXE \xC3\x84"), "mainexe \xC3\x84");
}

}  // namespace
}  // namespace vornw
