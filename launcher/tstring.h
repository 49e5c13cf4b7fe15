#pragma once
// The launcher's narrow and wide text classes.
//
// A _tstringA holds bytes in the system's ANSI code page (the launcher's own
// literals are GBK: the launcher is compiled with a GBK-compatible execution
// character set). Nothing here interprets multi-byte characters: positions and
// lengths are byte counts (only case changes step over two-byte characters,
// so that their trail bytes keep their case). Texts taken from a pointer or from another text
// object stop at their first zero byte (zero unit for _tstringW).
//
// GBK trail bytes can be '{', '}' or '\\' but never '%', so launcher texts are
// formatted printf-style (Format, LogPrintf), never with fmt.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vornw::launcher {

class _tstringW;

class _tstringA : public std::string {
 public:
  _tstringA() = default;
  _tstringA(const _tstringA& other);
  _tstringA(_tstringA&& other) noexcept;
  _tstringA(const std::string& text);  // NOLINT: implicit like the string it extends
  _tstringA(const char* text);         // NOLINT: a null pointer gives the empty text
  _tstringA(int value);                // NOLINT: the "%d" text of the value
  virtual ~_tstringA() = default;

  _tstringA& operator=(const _tstringA& other);  // assigning a text to itself changes nothing
  _tstringA& operator=(_tstringA&& other) noexcept;
  _tstringA& operator=(const std::string& text);
  _tstringA& operator=(const char* text);  // a null pointer leaves the text unchanged
  _tstringA& operator=(int value);

  _tstringA& operator+=(const _tstringA& other);
  _tstringA& operator+=(const std::string& text);
  _tstringA& operator+=(const char* text);  // a null pointer appends nothing
  _tstringA& operator+=(char ch);

  // Replaces the text by the printf-style formatting of the arguments when the
  // format holds exactly `count` conversions ("%%" is not one); otherwise, and
  // on any formatting failure, the text becomes empty.
  void Format(int count, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Index of the first `ch` at or after `start`; -1 when absent or start >= length.
  std::ptrdiff_t Find(char ch, std::size_t start) const;
  // Index of the last `ch`; -1 when absent.
  std::ptrdiff_t ReverseFind(char ch) const;
  // The first n bytes (the whole text when n >= length).
  std::string Left(std::size_t n) const;
  // The last n bytes (the whole text when n >= length).
  std::string Right(std::size_t n) const;
  // At most n bytes from pos (pos clamped to the length).
  std::string Mid(std::size_t pos, std::size_t n) const;
  // A to Z become a to z in place; every other byte stays, both bytes of a
  // two-byte character of the code page included.
  void MakeLower();
  // Replaces every `from` by `to`; the number replaced (0 when they are equal).
  int Replace(char from, char to);
  // Replaces every `from` scanning left to right, never searching inserted text
  // again; the number replaced. An empty `from` replaces nothing.
  int Replace(_tstringA from, _tstringA to);
  // Byte-wise comparison (unsigned) of copies lowered as by MakeLower; a prefix
  // sorts first; -1, 0 or 1.
  int CompareNoCase(_tstringA other) const;
  // The leading decimal number (white space, sign, digits), low 32 bits; 0 when none.
  int ToInt() const;
  // Stores ToInt() in `out` and returns the text itself.
  const _tstringA& ToInt(int& out) const;

  // The text converted from the ANSI code page to UTF-16.
  _tstringW ToWide() const;
  // The text converted from the ANSI code page to UTF-8.
  std::string ToUtf8() const;
};

class _tstringW : public std::u16string {
 public:
  _tstringW() = default;
  _tstringW(const _tstringW& other);
  _tstringW(_tstringW&& other) noexcept;
  _tstringW(const std::u16string& text);  // NOLINT: copy up to the first zero unit
  _tstringW(const char* ansi_text);       // NOLINT: AnsiToWide; a null pointer gives the empty text
  virtual ~_tstringW() = default;

  _tstringW& operator=(const _tstringW& other);
  _tstringW& operator=(_tstringW&& other) noexcept;
};

// Whether the byte starts a two-byte character in the ANSI code page in use.
bool IsAnsiLeadByte(unsigned char c);

// Converts the zero-terminated ANSI code page text into `wide` (emptied first);
// a null or empty text leaves `wide` empty. Invalid bytes become U+FFFD.
void AnsiToWide(const char* text, std::u16string& wide);

// Encodes the zero-terminated UTF-16 text as UTF-8, stopping at the first zero
// unit; a null pointer gives the empty text. A surrogate pair becomes one
// four-byte sequence and an unpaired surrogate U+FFFD, so the result is always
// valid UTF-8.
std::string Utf16ToUtf8(const char16_t* text);

}  // namespace vornw::launcher
