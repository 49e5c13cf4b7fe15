#pragma once
// The system's ANSI code page (a setting; default 936, GBK), through iconv.
// Conversions never fail: invalid bytes become U+FFFD, characters the code
// page cannot hold become '?'.
#include <string>
#include <string_view>

namespace vornw::platform {

// The ANSI code page in use: VORNW_ANSI_CODE_PAGE when set, else 936; read
// once, at the first conversion (the system's code page is one per process).
int ansi_code_page();
#ifdef VORNW_TESTING
void set_ansi_code_page_for_testing(int code_page);
#endif

// Bytes in the ANSI code page to UTF-8 text.
std::string ansi_to_utf8(std::string_view bytes);
// UTF-8 text to bytes in the ANSI code page.
std::string utf8_to_ansi(std::string_view text);

}  // namespace vornw::platform
