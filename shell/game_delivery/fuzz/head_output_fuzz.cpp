// Fuzz target of the package download's size reply: curl's output of a HEAD
// request (its status lines and Content-Length headers, redirects included).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/game_delivery/cdn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vornw::shell::CurlHeadProbe probe;
  vornw::shell::parse_head_output(std::string_view(reinterpret_cast<const char*>(data), size), probe);
  (void)vornw::shell::find_redir_data(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
