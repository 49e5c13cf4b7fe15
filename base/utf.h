#pragma once
// Text encodings and Unicode-aware text helpers. Texts are UTF-8 std::string;
// wide texts are UTF-16 std::u16string. Nothing here throws on bad input.
#include <cstddef>
#include <string>
#include <string_view>

namespace vornw {

// One code point read at `pos` (< text.size()) of UTF-8 text: a valid
// sequence (no overlongs, no surrogates, at most U+10FFFF), or, with `valid`
// false and `code_point` U+FFFD, the maximal invalid subpart (the longest
// prefix of a well-formed sequence, at least one byte), so that each invalid
// sequence counts once.
struct Utf8Decoded {
  char32_t code_point;
  std::size_t length;  // bytes read
  bool valid;
};
Utf8Decoded decode_utf8_at(std::string_view text, std::size_t pos);
// Appends the UTF-8 form of a code point (a surrogate code unit too, as three
// bytes, for callers that encode UTF-16 units one by one).
void append_utf8(std::string& out, char32_t code_point);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// Whether the bytes are valid UTF-8 (no overlongs, no surrogates, max U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// The UTF-8 byte order mark, and the text without it at its start.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view without_utf8_bom(std::string_view text) {
  return text.starts_with(kUtf8Bom) ? text.substr(kUtf8Bom.size()) : text;
}

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// The text without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);
// Number of code points in valid UTF-8 text.
std::size_t code_point_count(std::string_view text);
// The first `max_code_points` code points of the text (whole text when shorter).
std::string_view cut_code_points(std::string_view text, std::size_t max_code_points);

// ASCII-only case helpers (other bytes compare as they are).
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace vornw
