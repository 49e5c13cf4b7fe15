// Fuzz target of the partner socket's framing: a game connection's bytes,
// delivered in pieces whose sizes the input's first byte sets, cut into
// messages (with a small size limit, so that long ones are dropped too), and
// each message decoded and read as JSON as the connection's reader does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/sdk_pebble/sdk_pebble_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t kLimit = 512;
  vornw::shell::PebbleMessageFramer framer(kLimit);
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < piece ? bytes.size() : piece;
    auto fed = framer.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
    for (const auto& message : fed.messages) {
      // A message is one object; only a partial one kept between pieces is
      // held to the limit, so a whole one is at most the limit and a piece.
      if (message.size() < 2 || message.front() != '{' || message.back() != '}' || message.size() > kLimit + piece)
        __builtin_trap();
      const std::string text = vornw::shell::decode_game_message(message);
      const auto json = nlohmann::json::parse(text, nullptr, false);
      if (!json.is_discarded()) (void)vornw::shell::game_message_type(json);
    }
  }
  return 0;
}
