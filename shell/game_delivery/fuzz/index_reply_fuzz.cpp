// Fuzz target of the package index's reply: curl's output of an index
// request (the body, then the HTTP status on a line of its own), split as the
// index stage splits it and its body's first line read for the package name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/game_delivery/package_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = vornw::shell::split_index_output(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)vornw::shell::parse_index_body(reply.body);
  return 0;
}
