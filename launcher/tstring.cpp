/*
 * Extends the standard byte and UTF-16 strings with printf-style formatting, searching, replacing,
 * case folding and code page conversion. The inherited base members can still store a zero inside
 * a text, so the copies, moves and appends defined here measure the source again with text_length
 * or cut the result with cut_at_zero. Case changes ask the platform for the ANSI code page on each
 * call and keep no state. Wide text is reached by way of UTF-8, and ToUtf8 goes through ToWide.
 */
#include "launcher/tstring.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/utf.h"
#include "platform/code_page.h"

namespace vornw::launcher {
namespace {

// The text up to its first zero byte (or unit).
template <class S>
std::size_t text_length(const S& s) {
  auto zero = s.find(typename S::value_type{});
  // Without a zero the whole size counts: "ab" gives 2, and the five units a, b, 0, c, d also give
  // 2.
  return zero == S::npos ? s.size() : zero;
}

template <class S>
void cut_at_zero(S& s) {
  s.resize(text_length(s));
}

// Whether `format` holds exactly `count` conversions, counting "%%" as none.
bool format_matches(int count, const char* format) {
  if (format == nullptr || *format == '\0') return false;
  std::size_t len = std::strlen(format);
  // Turns away a format that ends in a lone percent sign, such as "100%". One ending in "%%%" gets
  // past this test and is caught inside the loop.
  if (format[len - 1] == '%' && !(len >= 2 && format[len - 2] == '%')) return false;
  int conversions = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (format[i] != '%') continue;
    if (i + 1 == len) return false;
    if (format[i + 1] == '%') {
      // Steps over the second sign of the pair, so that in "%%%d" only the third sign is counted
      // as a conversion.
      ++i;
      continue;
    }
    ++conversions;
  }
  return conversions == count;
}

// Whether the byte starts a two-byte character in the ANSI code page. Trail
// bytes of GBK and its neighbours can be ASCII letters, which must stay.
bool is_lead_byte(int code_page, unsigned char c) {
  switch (code_page) {
    case 936:
    case 949:
    case 950:
    case 54936:
      return c >= 0x81 && c <= 0xFE;
    case 932:
      // In code page 932 the bytes A0 to DF are single characters, hence the two separate ranges.
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    default:
      return false;
  }
}

// A to Z lowered to a to z, leaving both bytes of every two-byte character.
void lower_letters(std::string& text) {
  const int code_page = platform::ansi_code_page();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (is_lead_byte(code_page, c)) {
      // Skips the trail byte unseen. When the lead byte is the last byte of the text, the index
      // passes the end and the loop stops.
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      text[i] = static_cast<char>(c + ('a' - 'A'));
    }
  }
}

}  // namespace

bool IsAnsiLeadByte(unsigned char c) { return is_lead_byte(platform::ansi_code_page(), c); }

_tstringA::_tstringA(const _tstringA& other) : std::string(other.data(), text_length(other)) {}
_tstringA::_tstringA(_tstringA&& other) noexcept : std::string(std::move(static_cast<std::string&>(other))) {
  // Shrinking needs no memory, so the constructor can keep its noexcept promise.
  cut_at_zero(*this);
}
_tstringA::_tstringA(const std::string& text) : std::string(text.data(), text_length(text)) {}
_tstringA::_tstringA(const char* text) : std::string(text == nullptr ? "" : text) {}
_tstringA::_tstringA(int value) : std::string(std::to_string(value)) {}

_tstringA& _tstringA::operator=(const _tstringA& other) {
  if (this != &other) assign(other.data(), text_length(other));
  return *this;
}
_tstringA& _tstringA::operator=(_tstringA&& other) noexcept {
  if (this != &other) {
    std::string::operator=(std::move(static_cast<std::string&>(other)));
    cut_at_zero(*this);
  }
  return *this;
}
_tstringA& _tstringA::operator=(const std::string& text) {
  // The argument may be this very object seen as its base class. Nothing needs copying then, and
  // only the part from a stored zero on is dropped.
  if (static_cast<const std::string*>(this) != &text) {
    assign(text.data(), text_length(text));
  } else {
    cut_at_zero(*this);
  }
  return *this;
}
_tstringA& _tstringA::operator=(const char* text) {
  if (text != nullptr) assign(text);  // assign copes with a pointer into this text
  return *this;
}
_tstringA& _tstringA::operator=(int value) {
  assign(std::to_string(value));
  return *this;
}

_tstringA& _tstringA::operator+=(const _tstringA& other) {
  append(other.data(), text_length(other));
  return *this;
}
_tstringA& _tstringA::operator+=(const std::string& text) {
  append(text.data(), text_length(text));
  return *this;
}
_tstringA& _tstringA::operator+=(const char* text) {
  if (text != nullptr) append(text);
  return *this;
}
_tstringA& _tstringA::operator+=(char ch) {
  push_back(ch);
  return *this;
}

void _tstringA::Format(int count, const char* format, ...) {
  // Formatted into a text of its own first, so an argument may point into this text.
  std::string out;
  if (format_matches(count, format)) {
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it gets a copy and `args` stays fresh for the real
    // formatting.
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    try {
      // A negative length reports a formatting error and zero means empty output. Both leave `out`
      // empty.
      if (length > 0) {
        out.resize(static_cast<std::size_t>(length));
        // The string keeps room for its terminating zero, so length + 1 bytes fit.
        if (std::vsnprintf(out.data(), out.size() + 1, format, args) != length) out.clear();
      }
    } catch (const std::exception&) {
      out.clear();
    }
    va_end(args);
  }
  // Runs on every path, so a wrong count or a failure also replaces the old text, by an empty one.
  // The old bytes live until here, after the arguments have been read.
  swap(out);
}

std::ptrdiff_t _tstringA::Find(char ch, std::size_t start) const {
  if (start >= size()) return -1;
  auto pos = find(ch, start);
  return pos == npos ? -1 : static_cast<std::ptrdiff_t>(pos);
}

std::ptrdiff_t _tstringA::ReverseFind(char ch) const {
  auto pos = rfind(ch);
  return pos == npos ? -1 : static_cast<std::ptrdiff_t>(pos);
}

std::string _tstringA::Left(std::size_t n) const { return substr(0, n); }

// The size test comes first because the subtraction is unsigned: with 10 bytes and n = 99 it would
// wrap to a huge position and substr would throw.
std::string _tstringA::Right(std::size_t n) const { return n >= size() ? std::string(*this) : substr(size() - n); }

// substr throws for a position past the end, so such positions are answered with an empty text
// beforehand.
std::string _tstringA::Mid(std::size_t pos, std::size_t n) const { return pos >= size() ? std::string() : substr(pos, n); }

void _tstringA::MakeLower() { lower_letters(*this); }

int _tstringA::Replace(char from, char to) {
  if (from == to) return 0;
  int replaced = 0;
  for (char& c : *this) {
    if (c == from) {
      c = to;
      ++replaced;
    }
  }
  return replaced;
}

// Both texts are taken by value, so a caller may pass this text itself as either one without it
// changing during the loop.
int _tstringA::Replace(_tstringA from, _tstringA to) {
  // An empty text is found at every position, so with an empty `to` the loop below would never
  // advance.
  if (from.empty()) return 0;
  int replaced = 0;
  std::size_t pos = 0;
  while ((pos = find(from, pos)) != npos) {
    replace(pos, from.size(), to);
    // Continues behind the inserted text. With "a" to "aa" on "aaa" the positions run 0, 2, 4, and
    // the search from 6 finds nothing.
    pos += to.size();
    ++replaced;
  }
  return replaced;
}

int _tstringA::CompareNoCase(_tstringA other) const {
  std::string mine = *this;
  lower_letters(mine);
  lower_letters(other);
  // This comparison treats bytes as unsigned, so B0 sorts after 'a' even where char is signed.
  int order = std::char_traits<char>::compare(mine.data(), other.data(), std::min(mine.size(), other.size()));
  if (order == 0 && mine.size() != other.size()) order = mine.size() < other.size() ? -1 : 1;
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int _tstringA::ToInt() const {
  long long value = std::strtoll(c_str(), nullptr, 10);
  // Keeps the low 32 bits: 4294967338 is 2^32 + 42 and gives 42. Numbers beyond 64 bits have
  // already been held at the limits of long long by strtoll.
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

const _tstringA& _tstringA::ToInt(int& out) const {
  out = ToInt();
  return *this;
}

_tstringW _tstringA::ToWide() const {
  _tstringW wide;
  AnsiToWide(c_str(), wide);
  return wide;
}

std::string _tstringA::ToUtf8() const {
  _tstringW wide = ToWide();
  return Utf16ToUtf8(wide.c_str());
}

_tstringW::_tstringW(const _tstringW& other) : std::u16string(other.data(), text_length(other)) {}
_tstringW::_tstringW(_tstringW&& other) noexcept : std::u16string(std::move(static_cast<std::u16string&>(other))) {
  cut_at_zero(*this);
}
_tstringW::_tstringW(const std::u16string& text) : std::u16string(text.data(), text_length(text)) {}
_tstringW::_tstringW(const char* ansi_text) { AnsiToWide(ansi_text, *this); }

_tstringW& _tstringW::operator=(const _tstringW& other) {
  if (this != &other) assign(other.data(), text_length(other));
  return *this;
}
_tstringW& _tstringW::operator=(_tstringW&& other) noexcept {
  if (this != &other) {
    std::u16string::operator=(std::move(static_cast<std::u16string&>(other)));
    cut_at_zero(*this);
  }
  return *this;
}

void AnsiToWide(const char* text, std::u16string& wide) {
  wide.clear();
  if (text == nullptr || *text == '\0') return;
  // Two steps, code page to UTF-8 and then to UTF-16.
  wide = utf8_to_utf16(platform::ansi_to_utf8(text));
}

std::string Utf16ToUtf8(const char16_t* text) {
  // Must precede the view, whose constructor reads the pointer to find the terminating zero.
  if (text == nullptr) return {};
  return utf16_to_utf8(std::u16string_view(text));
}

}  // namespace vornw::launcher
