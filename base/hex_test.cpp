/*
 * Checks the hexadecimal readers against tables and over the whole range of char, in both digit
 * modes. Decoding and hex_lower are tied together by a round trip: a text accepted in lower-case
 * mode must come back unchanged.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornw {
namespace {

struct HexCase {
  const char* name;
  std::string text;
  // None means that the text must be refused, which differs from the empty string that an empty
  // text decodes to.
  std::optional<std::string> any_case;    // hex_decode with both cases
  std::optional<std::string> lower_case;  // hex_decode with lower case only
};

TEST(Hex, DecodingTakesDigitPairsAndRefusesTheRest) {
  // Texts holding a NUL byte are built with an explicit length, since a plain literal would end at
  // it. The neighbour rows sit just outside the digit ranges: "/" comes before "0", ":" after "9",
  // "`" before "a" and "@" before "A".
  const HexCase cases[] = {
      {"empty", "", "", ""},
      {"lower", "00ff7f80", std::string("\x00\xff\x7f\x80", 4), std::string("\x00\xff\x7f\x80", 4)},
      {"upper", "ABCDEF", "\xab\xcd\xef", std::nullopt},
      {"mixed case", "aB", "\xab", std::nullopt},
      {"every digit", "0123456789abcdef", "\x01\x23\x45\x67\x89\xab\xcd\xef", "\x01\x23\x45\x67\x89\xab\xcd\xef"},
      {"odd length", "abc", std::nullopt, std::nullopt},
      {"one digit", "a", std::nullopt, std::nullopt},
      {"letter past f", "0g", std::nullopt, std::nullopt},
      {"letter past F", "G0", std::nullopt, std::nullopt},
      {"neighbours of the digits", "/:", std::nullopt, std::nullopt},
      {"neighbours of the letters", "`@", std::nullopt, std::nullopt},
      {"space", "a ", std::nullopt, std::nullopt},
      {"sign", "+1", std::nullopt, std::nullopt},
      {"nul", std::string("a\0", 2), std::nullopt, std::nullopt},
      {"high byte", "\xc1\x81", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_decode(c.text), c.any_case);
    EXPECT_EQ(hex_decode(c.text, HexDigits::lower_case), c.lower_case);
    if (c.lower_case) {
      EXPECT_EQ(hex_lower(*c.lower_case), c.text);
    }
  }
}

TEST(Hex, DigitAndByteValues) {
  // Covers each char value, including those that are negative where char is signed.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const int lower = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    const int upper = ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    SCOPED_TRACE(c);
    EXPECT_EQ(hex_value(ch), lower >= 0 ? lower : upper);
    EXPECT_EQ(hex_value(ch, HexDigits::lower_case), lower);
  }
  // 15 * 16 + 15 = 255, with the two cases mixed.
  EXPECT_EQ(hex_byte('f', 'F'), 255);
  EXPECT_EQ(hex_byte('0', '0'), 0);
  EXPECT_EQ(hex_byte('0', 'x'), -1);
  EXPECT_EQ(hex_byte('x', '0'), -1);
  EXPECT_EQ(hex_byte('A', '1', HexDigits::lower_case), -1);
  static_assert(hex_byte('7', 'e') == 0x7e, "usable in constant expressions");

  EXPECT_TRUE(is_hex_text(""));
  EXPECT_TRUE(is_hex_text("0aF"));  // any length
  EXPECT_FALSE(is_hex_text("0aF", HexDigits::lower_case));
  EXPECT_TRUE(is_hex_text("0af", HexDigits::lower_case));
  EXPECT_FALSE(is_hex_text("0a g"));
  // The length 3 keeps the NUL in the text, so it is checked like another character and refused.
  EXPECT_FALSE(is_hex_text(std::string("00\0", 3)));
}

}  // namespace
}  // namespace vornw
