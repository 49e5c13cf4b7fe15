#include "platform/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/env_settings.h"
#include "base/utf.h"
#ifdef VORNW_TESTING
#include "base/test_seam.h"
#endif

namespace vornw::platform {
namespace {

constexpr int kDefaultCodePage = 936;
constexpr int kUtf8CodePage = 65001;

int code_page_from_environment() {
  const auto value = env_text("VORNW_ANSI_CODE_PAGE");
  if (!value) return kDefaultCodePage;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n <= 0 || n > 65535) return kDefaultCodePage;
  return static_cast<int>(n);
}

// Read once, at the first conversion.
int code_page_setting() {
  static const int setting = code_page_from_environment();
  return setting;
}

#ifdef VORNW_TESTING
TestSeam<int> code_page_seam;
#endif

// The iconv name of a Windows code page.
std::string iconv_name(int code_page) {
  switch (code_page) {
    case 20127: return "ASCII";
    case 20936: return "GB2312";
    case 54936: return "GB18030";
    case 51949: return "EUC-KR";
    case 20932: return "EUC-JP";
    case 10000: return "MACINTOSH";
    default: break;
  }
  if (code_page >= 28591 && code_page <= 28599) return "ISO-8859-" + std::to_string(code_page - 28590);
  if (code_page == 28605) return "ISO-8859-15";
  return "CP" + std::to_string(code_page);
}

// One converter per thread and direction, reopened when the code page changes.
class Converter {
 public:
  Converter(bool to_utf8) : to_utf8_(to_utf8) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { close(); }

  iconv_t get(int code_page) {
    if (cd_ != invalid() && code_page == code_page_) {
      ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return cd_;
    }
    close();
    code_page_ = code_page;
    cd_ = open(iconv_name(code_page));
    // An unknown code page falls back to the default one rather than failing.
    if (cd_ == invalid()) cd_ = open(iconv_name(kDefaultCodePage));
    return cd_;
  }

 private:
  static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
  iconv_t open(const std::string& name) const {
    return to_utf8_ ? ::iconv_open("UTF-8", name.c_str()) : ::iconv_open(name.c_str(), "UTF-8");
  }
  void close() {
    if (cd_ != invalid()) ::iconv_close(cd_);
    cd_ = invalid();
  }

  bool to_utf8_;
  int code_page_ = 0;
  iconv_t cd_ = invalid();
};

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Runs the conversion; `on_bad` appends a substitute for the unconvertible
// input at `in` and returns how many input bytes it stands for.
template <class OnBad>
std::string convert(iconv_t cd, std::string_view input, OnBad on_bad) {
  std::string out;
  out.reserve(input.size() * 2 + 16);
  char buffer[4096];
  char* in = const_cast<char*>(input.data());
  std::size_t in_left = input.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut off at the end of the input.
    const std::size_t skip = std::min(in_left, on_bad(out, in, in_left, errno == EINVAL));
    in += skip;
    in_left -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  return out;
}

}  // namespace

int ansi_code_page() {
#ifdef VORNW_TESTING
  if (const auto code_page = code_page_seam.get()) return *code_page;
#endif
  return code_page_setting();
}

#ifdef VORNW_TESTING
void set_ansi_code_page_for_testing(int code_page) { code_page_seam.set_for_testing(code_page); }
#endif

std::string ansi_to_utf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int code_page = ansi_code_page();
  if (code_page == kUtf8CodePage) return sanitize_utf8(bytes);
  thread_local Converter converter(true);
  iconv_t cd = converter.get(code_page);
  if (cd == reinterpret_cast<iconv_t>(-1)) return sanitize_utf8(bytes);
  return convert(cd, bytes, [](std::string& out, const char*, std::size_t left, bool truncated) {
    out += "\xEF\xBF\xBD";
    // A cut-off sequence at the end is one replaced character.
    return truncated ? left : std::size_t{1};
  });
}

std::string utf8_to_ansi(std::string_view text) {
  if (text.empty()) return {};
  const std::string clean = sanitize_utf8(text);
  const int code_page = ansi_code_page();
  if (code_page == kUtf8CodePage) return clean;
  thread_local Converter converter(false);
  iconv_t cd = converter.get(code_page);
  if (cd == reinterpret_cast<iconv_t>(-1)) return clean;
  return convert(cd, clean, [](std::string& out, const char* at, std::size_t, bool) {
    out += '?';
    return utf8_sequence_length(static_cast<unsigned char>(*at));
  });
}

}  // namespace vornw::platform
